// The bytes of a seeded session pinned: both sides use fixed ephemeral
// keys, so the ciphertext in each direction is a function of the plaintext
// messages alone. A first push to an empty peer, then a push after 1% of
// the rows changed at random, must keep producing these bytes, these
// counts and this receiver content, whatever the session does to go
// faster.
#include <gtest/gtest.h>
#include <poll.h>

#include <random>
#include <thread>

#include "base/hash.hpp"
#include "base/le.hpp"
#include "sync/session/session.hpp"
#include "sync_test_util.hpp"
#include "hex_text.hpp"

namespace dz::sync {
namespace {

using namespace testing;

using test_files::hex;

// A loopback relay hashing the bytes of each direction.
class HashingRelay {
 public:
  explicit HashingRelay(std::string target) {
    listener_ = std::move(*listen_on_port(0));
    const std::string local = *local_address_text(listener_.get());
    address_ = "127.0.0.1:" + local.substr(local.rfind(':') + 1);
    thread_ = std::thread([this, target] { run(target); });
  }
  void join() { thread_.join(); }
  const std::string& address() const { return address_; }
  // "bytes:hash" of what the initiator sent, then of what it received.
  std::string text() const {
    return std::to_string(bytes_[0]) + ":" + hex(hashes_[0].finalize()).substr(0, 16) + " " +
           std::to_string(bytes_[1]) + ":" + hex(hashes_[1].finalize()).substr(0, 16);
  }

 private:
  void run(const std::string& target) {
    auto in = accept_one(listener_.get());
    auto out = connect_with_timeout(*parse_socket_address(target));
    // Without TCP_NODELAY the relay would add delayed-ACK stalls.
    if (!in || !out || !configure_socket(in->fd.get()) || !configure_socket(out->get())) return;
    pollfd fds[2] = {{in->fd.get(), POLLIN, 0}, {out->get(), POLLIN, 0}};
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      if (::poll(fds, 2, 10000) <= 0) return;
      for (int side = 0; side < 2; ++side) {
        if (fds[side].revents == 0) continue;
        const ssize_t n = ::recv(fds[side].fd, buf.data(), buf.size(), 0);
        if (n <= 0) return;
        hashes_[side].update(buf.data(), static_cast<size_t>(n));
        bytes_[side] += static_cast<uint64_t>(n);
        if (!write_all(fds[1 - side].fd, buf.data(), static_cast<size_t>(n))) return;
      }
    }
  }

  UniqueFd listener_;
  std::string address_;
  std::thread thread_;
  Blake3 hashes_[2];
  uint64_t bytes_[2] = {0, 0};
};

noise::Key32 fixed_key(uint8_t fill) { return noise::Key32(std::span<const uint8_t, 32>(Bytes(32, fill).data(), 32)); }

std::string outcome_text(const Result<std::vector<SyncedTable>, StorageError>& r) {
  if (!r) return "Error: " + r.error().display();
  std::string s;
  for (const auto& t : r.value()) s += t.name + ":" + std::to_string(t.applied) + " ";
  return s;
}

// Every table of the database, names and rows in order, as one hash.
std::string content_hash(core::DatabaseHandle& db) {
  Blake3 h;
  auto names = table_names(db);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    h.update(name).update("\0", 1);
    for (const auto& [k, v] : read_table(db, name)) {
      uint8_t lengths[8];
      store_u32(lengths, static_cast<uint32_t>(k.size()));
      store_u32(lengths + 4, static_cast<uint32_t>(v.size()));
      h.update(lengths, 8).update(k).update(v);
    }
  }
  return hex(h.finalize()).substr(0, 16);
}

// Every page the receiver's file holds, decrypted (the frames' IVs are
// random), with its page count: what the apply stored,
// page by page, and not only the rows it left.
std::string page_hash(core::DatabaseHandle& db) {
  const txn::CommitRecord rec = db.manager().commit_record();
  Blake3 h;
  for (txn::PageId id = 0; id < rec.high_water_mark; ++id) {
    auto frame = db.manager().read_frame(id);
    if (!frame) return "page " + std::to_string(id) + ": " + frame.error().display();
    h.update((*frame)->bytes());
  }
  return std::to_string(rec.high_water_mark) + ":" + hex(h.finalize()).substr(0, 16);
}

// One session from `from` into `to` through the relay: "sender | listener |
// wire | receiver content".
std::string session(core::DatabaseHandle& from, core::DatabaseHandle& to) {
  const SyncKey key(std::span<const uint8_t, 32>(Bytes(32, 0x5A).data(), 32));
  auto l = listen_on_port(0);
  const std::string local = *local_address_text(l->get());
  SessionOptions listener_options;
  listener_options.noise.fixed_ephemeral = fixed_key(2);
  Result<std::vector<SyncedTable>, StorageError> listened = std::vector<SyncedTable>{};
  std::thread t([&] {
    auto peer = accept_one(l->get());
    ASSERT_TRUE(peer);
    listened = serve_sync_session(to, std::move(peer->fd), key, listener_options);
  });
  HashingRelay relay("127.0.0.1:" + local.substr(local.rfind(':') + 1));
  SessionOptions sender_options;
  sender_options.noise.fixed_ephemeral = fixed_key(1);
  auto sent = sync_to_peer(from, relay.address(), key, sender_options);
  t.join();
  relay.join();
  return outcome_text(sent) + "| " + outcome_text(listened) + "| " + relay.text() + " | " + content_hash(to);
}

// Long keys keep the branches narrow: the table's tree has three levels.
Bytes id_key(uint64_t id) {
  Bytes k(200, static_cast<uint8_t>(id * 7));
  store_be64(k.data(), id);
  return k;
}

// Mostly 24 bytes, now and then a value past the inline limit (an
// overflow chain).
Bytes random_value(std::mt19937_64& rng) {
  Bytes v(rng() % 300 == 0 ? 2500 + rng() % 3000 : 24);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

void set_node_id(core::DatabaseHandle& db, uint64_t id) {
  auto w = db.begin_write();
  ASSERT_TRUE(w);
  uint8_t value[8];
  store_be64(value, id);
  ASSERT_TRUE(w->store_node_id(std::span<const uint8_t, 8>(value, 8)));
  ASSERT_TRUE(std::move(*w).commit());
}

TEST(SyncGolden, SeededSessionsKeepTheirBytes) {
  std::mt19937_64 rng(0x60);
  SCOPED_TRACE("seed 0x60");
  auto a = memory_db(), b = memory_db();
  set_node_id(*a, 0x0A0A0A0A);
  set_node_id(*b, 0x0B0B0B0B);
  constexpr uint64_t kRows = 12000;
  TableModel t, only_a, only_b;
  for (uint64_t i = 0; i < kRows; ++i) t[id_key(i * 3)] = random_value(rng);
  for (uint64_t i = 0; i < 300; ++i) only_a[id_key(i)] = random_value(rng);
  for (uint64_t i = 0; i < 50; ++i) only_b[id_key(i)] = random_value(rng);
  write_rows(*a, "t", t);
  write_rows(*a, "only_a", only_a);
  write_rows(*b, "only_b", only_b);

  EXPECT_EQ(session(*a, *b),
            "only_a:300 t:12000 | only_a:300 t:12000 | 2980306:5850525a26a7d226 250:c0ef5588f9f6d146 | 1e5823ad5f48eef3");
  EXPECT_EQ(page_hash(*b), "426:67e0ed7ec2194142");

  // 1% of the rows changed at random on the sender, some deleted, some new;
  // a few changed on the receiver too.
  TableModel changed, theirs;
  std::vector<Bytes> deleted;
  for (uint64_t i = 0; i < kRows / 100; ++i) changed[id_key((rng() % kRows) * 3)] = random_value(rng);
  for (uint64_t i = 0; i < 2; ++i) changed[id_key((rng() % kRows) * 3 + 1)] = random_value(rng);
  for (uint64_t i = 0; i < 3; ++i) deleted.push_back(id_key((rng() % kRows) * 3));
  for (uint64_t i = 0; i < 10; ++i) theirs[id_key((rng() % kRows) * 3 + 2)] = random_value(rng);
  write_rows(*a, "t", changed, deleted);
  write_rows(*b, "t", theirs);

  EXPECT_EQ(session(*a, *b),
            "t:7545 | t:7545 | 1841077:c1a60088facadf09 15456:c8043f1709e3a351 | ba790ead6efb888f");
  EXPECT_EQ(page_hash(*b), "732:5d121dec102ac18d");

  // Nothing changed since: the leaves holding rows only the receiver has
  // still differ and go again.
  EXPECT_EQ(session(*a, *b),
            "t:5266 | t:5266 | 1275986:9af69a601c19e912 5804:e098d96379ee0fbc | ba790ead6efb888f");
  EXPECT_EQ(page_hash(*b), "905:4e247320d259c960");
}

// Ten tables pushed to a peer that has only one of them: most patches go to
// empty tables, two are large enough to be written while they arrive, and
// the walk of the table both sides have sits between them. The tables'
// entries may be gathered in any order; what goes on the wire, in which
// order, and what the receiver stores may not change.
TEST(SyncGolden, ManyTablesKeepTheirBytes) {
  std::mt19937_64 rng(0x61);
  SCOPED_TRACE("seed 0x61");
  auto a = memory_db(), b = memory_db();
  set_node_id(*a, 0x0C0C0C0C);
  set_node_id(*b, 0x0D0D0D0D);
  auto short_key = [](uint64_t id) {
    uint8_t k[8];
    store_be64(k, id);
    return Bytes(k, k + 8);
  };
  auto short_value = [&] {
    uint8_t v[8];
    store_u64(v, rng());
    return Bytes(v, v + 8);
  };
  for (int t = 0; t < 10; ++t) {
    const uint64_t rows = t == 2 || t == 7 ? 50000 : 400 * static_cast<uint64_t>(t + 1);
    TableModel model;
    for (uint64_t i = 0; i < rows; ++i) model[short_key(i * 2)] = short_value();
    std::vector<Bytes> deleted;
    for (uint64_t i = 0; i < 5; ++i) deleted.push_back(short_key((rng() % rows) * 2));
    write_rows(*a, "t" + std::to_string(t), model, deleted);
  }
  TableModel theirs;
  for (uint64_t i = 0; i < 300; ++i) theirs[short_key(i * 3)] = short_value();
  write_rows(*b, "t5", theirs);

  EXPECT_EQ(session(*a, *b),
            "t0:395 t1:795 t2:49995 t3:1595 t4:1995 t5:2395 t6:2795 t7:49995 t8:3595 t9:3995 | "
            "t0:395 t1:795 t2:49995 t3:1595 t4:1995 t5:2395 t6:2795 t7:49995 t8:3595 t9:3995 | "
            "2705828:10bc8029af291ab0 723:7d480c32a7f4b6da | 3c9a94279e5ea689");
  EXPECT_EQ(page_hash(*b), "386:99532561b5cd84d4");
}

// A table past the sync limits after tables already pushed: the session
// ends at that table with the limit's error, as the pushes before it went,
// and the receiver keeps none of the session.
TEST(SyncGolden, TablePastTheLimitsAfterOthersEndsTheSession) {
  auto a = memory_db(), b = memory_db();
  set_node_id(*a, 0x0E0E0E0E);
  set_node_id(*b, 0x0F0F0F0F);
  std::mt19937_64 rng(0x62);
  for (int t = 0; t < 4; ++t) {
    TableModel model;
    for (uint64_t i = 0; i < 3000; ++i) model[id_key(i)] = random_value(rng);
    if (t == 2) model[id_key(5000)] = Bytes(static_cast<size_t>(kSyncValueLimit) + 1, 0x33);
    write_rows(*a, "p" + std::to_string(t), model);
  }
  TableModel theirs;
  theirs[id_key(1)] = Bytes(24, 1);
  write_rows(*b, "q", theirs);
  const std::string before = page_hash(*b);

  const std::string limit = "sync error: value is 67106767 bytes, sync limit is 67106766; streaming sync is required";
  EXPECT_EQ(session(*a, *b), "Error: sync error: database error: " + limit + "| Error: sync error: remote error: " + limit +
                                 "| 1478421:1eaf90f600989ae4 218:cec4f6ea96583256 | 87db31e2fb190ae4");
  EXPECT_EQ(page_hash(*b), before);
}

}  // namespace
}  // namespace dz::sync
