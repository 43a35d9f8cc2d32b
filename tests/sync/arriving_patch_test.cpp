// Patches the responder writes while they arrive (those of a megabyte and
// more): seeded sessions between random databases leave the replica with
// the pages and rows that applying each patch read whole leaves, and a
// session that ends inside a patch, or on a patch that fails to decode once
// all of it is in, leaves the replica as it was.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <random>
#include <thread>

#include "base/le.hpp"
#include "sync/apply/apply_patch.hpp"
#include "sync/session/session.hpp"
#include "sync_test_util.hpp"

namespace dz::sync {
namespace {

using namespace testing;
namespace fs = std::filesystem;

const SyncKey kKey(std::span<const uint8_t, 32>(Bytes(32, 0x33).data(), 32));

// How the initiator's patch goes wrong on the way.
struct Spoil {
  size_t cut_after_frames = 0;  // not 0: the peer goes away after this many frames
  bool trailing_byte = false;   // one byte after the last entry
  bool tombstone_value = false;  // the last entry a deletion carrying a value
  bool first_tombstone_value = false;  // the first entry a deletion carrying a value
};

// The initiator's transport, keeping every patch it sends with its table.
class RecordingTransport final : public SyncTransport {
 public:
  RecordingTransport(NoiseTransport& inner, Spoil spoil) : inner_(inner), spoil_(spoil) {}

  Result<void, SyncError> send_message(const SyncMessage& m) override {
    if (m.is<msg::TableSyncBegin>()) table_ = m.as<msg::TableSyncBegin>().name;
    if (!m.is<msg::PatchData>()) return inner_.send_message(m);
    Bytes patch = m.as<msg::PatchData>().patch;
    if (spoil_.trailing_byte) patch.push_back(0);
    if (spoil_.tombstone_value) spoil_entry(patch, load_u32(patch.data() + 14) - 1);
    if (spoil_.first_tombstone_value) spoil_entry(patch, 0);
    patches.emplace_back(table_, patch);
    if (spoil_.cut_after_frames == 0) return inner_.send_message(msg::PatchData{std::move(patch)});
    // What a peer that goes away mid-message writes: the length, the first
    // frames, then the end of its stream.
    const Bytes frame = *SyncMessage(msg::PatchData{std::move(patch)}).encode();
    Bytes out(4);
    store_u32(out.data(), static_cast<uint32_t>(frame.size()));
    for (size_t i = 0; i < spoil_.cut_after_frames; ++i) {
      const size_t from = i * kMaxFramePlaintext, n = std::min(kMaxFramePlaintext, frame.size() - from);
      Bytes ct = *inner_.sending_state().encrypt_with_ad(nullptr, 0, frame.data() + from, n);
      uint8_t len[2];
      store_u16(len, static_cast<uint16_t>(ct.size()));
      out.insert(out.end(), len, len + 2);
      out.insert(out.end(), ct.begin(), ct.end());
    }
    EXPECT_TRUE(write_all(inner_.socket(), out.data(), out.size()));
    ::shutdown(inner_.socket(), SHUT_WR);
    return fail(SyncError::transport_closed());
  }
  Result<SyncMessage, SyncError> recv_message() override { return inner_.recv_message(); }
  Result<void, SyncError> close() override { return inner_.close(); }

  std::vector<std::pair<std::string, Bytes>> patches;

 private:
  // Turns entry `index`, a put with a value, into a deletion keeping it.
  static void spoil_entry(Bytes& patch, uint32_t index) {
    size_t at = kPatchHeaderSize;
    for (uint32_t i = 0; i < index; ++i) at += kPlainEntryHeaderSize + load_u16(&patch[at]) + load_u32(&patch[at + 2]);
    patch[at + 6] = static_cast<uint8_t>(EntryKind::Tombstone);
  }

  NoiseTransport& inner_;
  Spoil spoil_;
  std::string table_;
};

struct Pushed {
  std::string listener;  // "ok" or the responder's error
  std::vector<std::pair<std::string, Bytes>> patches;
};

Pushed push(core::DatabaseHandle& from, core::DatabaseHandle& to, Spoil spoil = {}) {
  auto l = listen_on_port(0);
  const std::string local = *local_address_text(l->get());
  SessionOptions options;
  options.timeout = std::chrono::milliseconds(5000);
  Pushed out;
  std::thread responder([&] {
    auto peer = accept_one(l->get());
    ASSERT_TRUE(peer);
    auto r = serve_sync_session(to, std::move(peer->fd), kKey, options);
    out.listener = r ? "ok" : r.error().display();
  });
  auto socket = connect_with_timeout(*parse_socket_address("127.0.0.1:" + local.substr(local.rfind(':') + 1)));
  EXPECT_TRUE(socket && configure_socket(socket->get(), options.timeout));
  auto transport = NoiseTransport::connect(*socket, kKey);
  EXPECT_TRUE(transport);
  RecordingTransport recording(**transport, spoil);
  SessionCounts counts;
  auto pushed = push_tables_to_peer(from, recording, *from.node_id(), counts);
  if (pushed) (void)(*transport)->close();
  transport->reset();
  responder.join();
  out.patches = std::move(recording.patches);
  return out;
}

// Every page of the database's file, decrypted and checked.
std::vector<Bytes> pages(core::DatabaseHandle& db) {
  const txn::CommitRecord rec = db.manager().commit_record();
  std::vector<Bytes> out;
  for (txn::PageId id = 0; id < rec.high_water_mark; ++id) {
    auto frame = db.manager().read_frame(id);
    EXPECT_TRUE(frame) << "page " << id << ": " << frame.error().display();
    if (frame) out.emplace_back((*frame)->bytes().begin(), (*frame)->bytes().end());
  }
  return out;
}

std::map<std::string, TableModel> whole(core::DatabaseHandle& db) {
  std::map<std::string, TableModel> out;
  for (const auto& name : table_names(db)) out[name] = read_table(db, name);
  return out;
}

void set_node_id(core::DatabaseHandle& db, uint64_t id) {
  auto w = db.begin_write();
  ASSERT_TRUE(w);
  uint8_t value[8];
  store_be64(value, id);
  ASSERT_TRUE(w->store_node_id(std::span<const uint8_t, 8>(value, 8)));
  ASSERT_TRUE(std::move(*w).commit());
}

Bytes id_key(uint64_t id) {
  Bytes k(8);
  store_be64(k.data(), id);
  return k;
}

// Mostly short values, now and then one past the inline limit.
Bytes random_value(std::mt19937_64& rng) {
  Bytes v(rng() % 500 == 0 ? 2100 + rng() % 4000 : 8 + rng() % 80);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TableModel random_rows(std::mt19937_64& rng, size_t n, uint64_t key_space) {
  TableModel rows;
  while (rows.size() < n) rows[id_key(rng() % key_space)] = random_value(rng);
  return rows;
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::path(fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") / "dz-arriving-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ScratchDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

core::DatabaseBuilder file_builder(const fs::path& path) {
  core::DatabaseBuilder b(path.string());
  b.argon2_profile(storage::Argon2Profile::Iot).passphrase(span_of("secret"));
  return b;
}

// A source with a table of about two megabytes that the replica lacks and
// random tables that the replica holds in part or not at all; the replica
// and its twin, a copy of its files.
struct Databases {
  ScratchDir dir;
  std::shared_ptr<core::DatabaseHandle> source = memory_db(), replica, twin;
};

void fill(std::mt19937_64& rng, Databases& d) {
  set_node_id(*d.source, 0xA);
  const fs::path replica_path = d.dir.path() / "replica.db", twin_path = d.dir.path() / "twin.db";
  {
    auto replica = file_builder(replica_path).create();
    ASSERT_TRUE(replica) << replica.error().display();
    set_node_id(**replica, 0xB);
    write_rows(*d.source, "big", random_rows(rng, 30000, 1u << 30));
    const int tables = 1 + static_cast<int>(rng() % 3);
    for (int t = 0; t < tables; ++t) {
      const std::string name = "t" + std::to_string(t);
      const uint64_t space = 1000 + rng() % 100000;
      const TableModel source_rows = random_rows(rng, rng() % 20000, space);
      write_rows(*d.source, name, source_rows);
      if (rng() % 3 == 0) continue;  // the replica lacks it
      TableModel replica_rows = random_rows(rng, rng() % 5000, space);
      for (const auto& [k, v] : source_rows)
        if (rng() % 4 == 0) replica_rows[k] = v;
      write_rows(**replica, name, replica_rows);
    }
    write_rows(**replica, "only_replica", random_rows(rng, 100, 1000));
  }
  for (const auto& f : fs::directory_iterator(d.dir.path())) {
    const std::string name = f.path().filename().string();
    if (name.starts_with("replica.db")) fs::copy_file(f.path(), d.dir.path() / ("twin.db" + name.substr(10)));
  }
  auto replica = file_builder(replica_path).open();
  auto twin = file_builder(twin_path).open();
  ASSERT_TRUE(replica && twin);
  d.replica = *replica;
  d.twin = *twin;
}

TEST(ArrivingPatch, SeededSessionsLeaveThePagesOfPatchesAppliedWhole) {
  for (uint64_t seed : {0xD1u, 0xD2u, 0xD3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    Databases d;
    fill(rng, d);
    ASSERT_TRUE(d.replica && d.twin);
    ASSERT_TRUE(pages(*d.replica) == pages(*d.twin));

    Pushed p = push(*d.source, *d.replica);
    ASSERT_EQ(p.listener, "ok");
    size_t large = 0;
    for (const auto& [table, patch] : p.patches) large += patch.size() >= kReadWhileArrivingBytes;
    EXPECT_GE(large, 1u) << "no patch went the arriving road";

    // The twin gets the same patches read whole, in one transaction.
    auto w = d.twin->begin_write();
    ASSERT_TRUE(w);
    for (const auto& [table, patch] : p.patches) {
      auto view = PatchView::decode(patch);
      ASSERT_TRUE(view) << view.error().display();
      ASSERT_TRUE(apply_patch(*w, table, *view));
    }
    ASSERT_TRUE(std::move(*w).commit());
    EXPECT_TRUE(pages(*d.replica) == pages(*d.twin)) << "the replica's pages differ from the whole-patch road";

    const auto replica = whole(*d.replica);
    EXPECT_EQ(replica, whole(*d.twin));
    for (const auto& [name, rows] : whole(*d.source))
      for (const auto& [k, v] : rows) ASSERT_EQ(replica.at(name).at(k), v) << name;
  }
}

TEST(ArrivingPatch, SessionsEndingInAPatchLeaveTheReplicaAsItWas) {
  const struct {
    const char* name;
    Spoil spoil;
    std::string error;  // empty: the decoding error of the patch sent
  } cases[] = {
      {"peer gone after one frame", {.cut_after_frames = 1},
       "I/O error: the peer closed the connection before the message was complete"},
      {"peer gone after 20 frames", {.cut_after_frames = 20},
       "I/O error: the peer closed the connection before the message was complete"},
      {"a byte after the last entry", {.trailing_byte = true}, ""},
      {"last entry a deletion with a value", {.tombstone_value = true}, ""},
      {"first entry a deletion with a value", {.first_tombstone_value = true}, ""},
  };
  std::mt19937_64 rng(0xD4);
  Databases d;
  fill(rng, d);
  ASSERT_TRUE(d.replica);
  const auto before = pages(*d.replica);
  const auto rows_before = whole(*d.replica);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pushed p = push(*d.source, *d.replica, c.spoil);
    ASSERT_FALSE(p.patches.empty());
    const Bytes& spoiled = p.patches.back().second;
    ASSERT_GE(spoiled.size(), kReadWhileArrivingBytes);
    const std::string error =
        c.error.empty() ? "sync error: patch error: " + PatchView::decode(spoiled).error().display() : c.error;
    EXPECT_EQ(p.listener, error);
    EXPECT_TRUE(pages(*d.replica) == before) << "the replica changed";
    EXPECT_EQ(whole(*d.replica), rows_before);
  }
}

}  // namespace
}  // namespace dz::sync
