// Faults during a session: bytes flipped on the wire by a proxy between the
// two sides, and the listener killed at seeded points of a five-table
// session. Whatever happens, the listener's database is afterwards either
// as it was before the session or as it is after it, and checks clean.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "base/le.hpp"
#include "core/builder.hpp"
#include "sync/session/session.hpp"
#include "storage/io/syscalls.hpp"
#include "sync_test_util.hpp"
#include "txn/integrity/issue.hpp"
#include "killed_holder.hpp"

namespace dz::sync {
namespace {

using namespace testing;
namespace fs = std::filesystem;

SyncKey key(uint8_t fill) { return SyncKey(std::span<const uint8_t, 32>(Bytes(32, fill).data(), 32)); }

SessionOptions quick() {
  SessionOptions o;
  o.timeout = std::chrono::milliseconds(5000);
  return o;
}

std::map<std::string, TableModel> whole(core::DatabaseHandle& db) {
  std::map<std::string, TableModel> out;
  for (const auto& name : table_names(db)) out[name] = read_table(db, name);
  return out;
}

void expect_clean(core::DatabaseHandle& db) {
  auto report = db.manager().integrity_check();
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_TRUE(report->findings.empty()) << report->findings.size() << " findings";
}

// Follows the initiator's byte stream (handshake frame, then messages of
// transport frames) and flips one byte: byte 10 of its handshake message,
// or the first ciphertext byte of its message number `message`.
class StreamFlipper {
 public:
  explicit StreamFlipper(std::optional<int> message) : message_(message) {}

  void feed(uint8_t* data, size_t n) {
    for (size_t i = 0; i < n; ++i) step(data[i]);
  }

 private:
  enum class Phase { HandshakeLength, Handshake, MessageLength, FrameLength, Frame };
  void step(uint8_t& b) {
    header_[got_++] = b;
    switch (phase_) {
      case Phase::HandshakeLength:
        if (got_ == 2) next(Phase::Handshake, load_u16(header_));
        break;
      case Phase::Handshake:
        if (!message_ && got_ == 11) b ^= 0x01;
        if (--remaining_ == 0) next(Phase::MessageLength, 0);
        got_ = std::min<size_t>(got_, 12);
        break;
      case Phase::MessageLength:
        if (got_ == 4) {
          plaintext_left_ = load_u32(header_);
          next(Phase::FrameLength, 0);
        }
        break;
      case Phase::FrameLength:
        if (got_ == 2) {
          frame_first_ = true;
          next(Phase::Frame, load_u16(header_));
          plaintext_left_ -= remaining_ - 16;
        }
        break;
      case Phase::Frame:
        if (message_ && *message_ == index_ && frame_first_) b ^= 0x01;
        frame_first_ = false;
        got_ = 0;
        if (--remaining_ == 0) {
          if (plaintext_left_ == 0) {
            ++index_;
            next(Phase::MessageLength, 0);
          } else {
            next(Phase::FrameLength, 0);
          }
        }
        break;
    }
  }
  void next(Phase p, size_t remaining) {
    phase_ = p;
    remaining_ = remaining;
    got_ = 0;
  }

  std::optional<int> message_;
  Phase phase_ = Phase::HandshakeLength;
  uint8_t header_[16] = {};
  size_t got_ = 0;
  size_t remaining_ = 0;
  uint64_t plaintext_left_ = 0;
  int index_ = 0;
  bool frame_first_ = false;
};

// A loopback proxy that forwards one connection, passing the initiator's
// bytes through a flipper.
class Proxy {
 public:
  Proxy(std::string target, std::optional<int> message) : flipper_(message) {
    listener_ = std::move(*listen_on_port(0));
    const std::string local = *local_address_text(listener_.get());
    address_ = "127.0.0.1:" + local.substr(local.rfind(':') + 1);
    thread_ = std::thread([this, target] { run(target); });
  }
  ~Proxy() { thread_.join(); }
  const std::string& address() const { return address_; }

 private:
  void run(const std::string& target) {
    auto in = accept_one(listener_.get());
    auto out = connect_with_timeout(*parse_socket_address(target));
    if (!in || !out) return;
    pollfd fds[2] = {{in->fd.get(), POLLIN, 0}, {out->get(), POLLIN, 0}};
    uint8_t buf[65536];
    for (;;) {
      if (::poll(fds, 2, 10000) <= 0) return;
      for (int side = 0; side < 2; ++side) {
        if (fds[side].revents == 0) continue;
        const ssize_t n = ::recv(fds[side].fd, buf, sizeof buf, 0);
        if (n <= 0) return;  // either side gone: drop both connections
        if (side == 0) flipper_.feed(buf, static_cast<size_t>(n));
        if (!write_all(fds[1 - side].fd, buf, static_cast<size_t>(n))) return;
      }
    }
  }

  StreamFlipper flipper_;
  UniqueFd listener_;
  std::string address_;
  std::thread thread_;
};

struct Outcome {
  Result<std::vector<SyncedTable>, StorageError> sender = std::vector<SyncedTable>{};
  Result<std::vector<SyncedTable>, StorageError> listener = std::vector<SyncedTable>{};
};

Outcome push_through_proxy(core::DatabaseHandle& from, core::DatabaseHandle& to, std::optional<int> flip_message) {
  auto l = listen_on_port(0);
  const std::string local = *local_address_text(l->get());
  Outcome out;
  std::thread t([&] {
    auto peer = accept_one(l->get());
    out.listener = serve_sync_session(to, std::move(peer->fd), key(1), quick());
  });
  {
    Proxy proxy("127.0.0.1:" + local.substr(local.rfind(':') + 1), flip_message);
    out.sender = sync_to_peer(from, proxy.address(), key(1), quick());
  }
  t.join();
  return out;
}

std::string error_text(const Result<std::vector<SyncedTable>, StorageError>& r) {
  return r ? "ok" : "Error: " + r.error().display();
}

TEST(SyncFaults, FlippedBytesOnTheWire) {
  auto a = memory_db(), b = memory_db();
  write_rows(*a, "a", {{bytes("1"), bytes("x")}});
  write_rows(*a, "b", {{bytes("2"), Bytes(3000, 'y')}});
  write_rows(*b, "keep", {{bytes("k"), bytes("v")}});
  const auto before = whole(*b);

  Outcome handshake = push_through_proxy(*a, *b, std::nullopt);
  EXPECT_EQ(error_text(handshake.listener), "Error: sync error: handshake failed: decryption failed (wrong sync key?)");
  EXPECT_EQ(error_text(handshake.sender), "Error: sync error: handshake failed: connection lost (wrong sync key?)");

  Outcome first_message = push_through_proxy(*a, *b, 0);
  EXPECT_EQ(error_text(first_message.listener), "Error: sync error: handshake failed: Noise message authentication failed");
  EXPECT_FALSE(first_message.sender);

  // Messages 0 TableListRequest, 1 TableSyncBegin a, 2 PatchData a,
  // 3 TableSyncEnd a, 4 TableSyncBegin b, 5 PatchData b.
  Outcome second_patch = push_through_proxy(*a, *b, 5);
  EXPECT_EQ(error_text(second_patch.listener), "Error: sync error: handshake failed: Noise message authentication failed");
  EXPECT_FALSE(second_patch.sender);
  EXPECT_EQ(whole(*b), before) << "the first table's patch must not stay applied";
  expect_clean(*b);

  Outcome clean = push_through_proxy(*a, *b, 99);
  ASSERT_TRUE(clean.listener) << clean.listener.error().display();
  EXPECT_EQ(read_table(*b, "b"), read_table(*a, "b"));
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::path(fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") / "dz-sync-XXXXXX").string();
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

// The listener is a child process killed at the k-th point of its session
// (messages received, patches applied, before and after the commit).
TEST(SyncFaults, ListenerKilledAtSeededPoints) {
  std::mt19937_64 rng(0xC0FFEE);
  SCOPED_TRACE("seed 0xC0FFEE");
  auto a = memory_db();
  for (int t = 0; t < 5; ++t) {
    TableModel rows;
    for (int i = 0; i < 40 + t * 60; ++i) rows[bytes("key" + std::to_string(i))] = Bytes(10 + (i * 37) % 3000, static_cast<uint8_t>(t));
    write_rows(*a, "table" + std::to_string(t), rows);
  }
  for (int run = 0; run < 20; ++run) {
    const int kill_at = 1 + static_cast<int>(rng() % 30);
    SCOPED_TRACE("run " + std::to_string(run) + ", kill at point " + std::to_string(kill_at));
    ScratchDir dir;
    const fs::path path = dir.path() / "b.db";
    std::map<std::string, TableModel> before;
    {
      auto b = file_builder(path).create();
      ASSERT_TRUE(b) << b.error().display();
      write_rows(**b, "table2", {{bytes("key1"), bytes("old")}, {bytes("only_b"), bytes("stays")}});
      write_rows(**b, "other", {{bytes("o"), bytes("p")}});
      before = whole(**b);
    }
    std::map<std::string, TableModel> after = before;
    for (auto& [name, rows] : whole(*a))
      for (auto& [k, v] : rows) after[name][k] = v;

    auto l = listen_on_port(0);
    const std::string local = *local_address_text(l->get());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto b = file_builder(path).open();
      if (!b) ::_exit(3);
      auto peer = accept_one(l->get());
      if (!peer) ::_exit(4);
      SessionOptions o = quick();
      int calls = 0;
      o.hook = [&](ResponderPoint) {
        if (++calls == kill_at) ::raise(SIGKILL);
      };
      auto r = serve_sync_session(**b, std::move(peer->fd), key(4), o);
      ::_exit(r ? 0 : 1);
    }
    l->reset();
    auto sent = sync_to_peer(*a, "127.0.0.1:" + local.substr(local.rfind(':') + 1), key(4), quick());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    test_files::wait_until_unlocked(path);

    auto b = file_builder(path).open();
    ASSERT_TRUE(b) << b.error().display();
    expect_clean(**b);
    const auto now = whole(**b);
    EXPECT_TRUE(now == before || now == after) << "a partial session is visible";
    if (sent) {
      EXPECT_EQ(now, after) << "the sender was told the session succeeded";
    }
    if (WIFEXITED(status)) {
      EXPECT_EQ(now, after);
    }
  }
}

// Counts the storage layer's `pwrite` calls and fails the one numbered
// `g_fail_pwrite` (from 0) with EIO; -1 fails none.
std::atomic<int> g_pwrites{0};
std::atomic<int> g_fail_pwrite{-1};
int failing_pwrite(const char* call) {
  if (std::string_view(call) != "pwrite") return 0;
  return g_pwrites.fetch_add(1) == g_fail_pwrite.load() ? EIO : 0;
}

// The listener's commit writes the frames of a large patch in a few large
// writes (adjacent frames together). A write failing at any point of the
// session leaves the database as it was or, once the commit record is
// written, as after the session: never half of it.
TEST(SyncFaults, FailedWriteDuringTheCommitLeavesNoHalfSession) {
  auto a = memory_db();
  TableModel big;
  for (int i = 0; i < 8000; ++i) big[bytes("row" + std::to_string(100000 + i))] = Bytes(200, static_cast<uint8_t>(i));
  write_rows(*a, "big", big);
  write_rows(*a, "small", {{bytes("s"), bytes("t")}});
  ScratchDir dir;
  const fs::path path = dir.path() / "b.db", saved = dir.path() / "saved";
  std::map<std::string, TableModel> before;
  {
    auto b = file_builder(path).create();
    ASSERT_TRUE(b) << b.error().display();
    write_rows(**b, "small", {{bytes("s"), bytes("old")}, {bytes("only_b"), bytes("stays")}});
    before = whole(**b);
  }
  fs::create_directory(saved);
  for (const auto& f : fs::directory_iterator(dir.path()))
    if (f.is_regular_file()) fs::copy_file(f.path(), saved / f.path().filename());
  std::map<std::string, TableModel> after = before;
  for (auto& [name, rows] : whole(*a))
    for (auto& [k, v] : rows) after[name][k] = v;

  // One session into a fresh copy of the saved database, failing write
  // number `fail_at`; answers the writes it made.
  auto session = [&](int fail_at) {
    for (const auto& f : fs::directory_iterator(saved))
      fs::copy_file(f.path(), dir.path() / f.path().filename(), fs::copy_options::overwrite_existing);
    auto b = file_builder(path).open();
    EXPECT_TRUE(b) << b.error().display();
    auto l = listen_on_port(0);
    const std::string local = *local_address_text(l->get());
    g_pwrites = 0;
    g_fail_pwrite = fail_at;
    storage::sys::set_fault_hook(&failing_pwrite);
    Result<std::vector<SyncedTable>, StorageError> listener = std::vector<SyncedTable>{};
    std::thread t([&] {
      auto peer = accept_one(l->get());
      listener = serve_sync_session(**b, std::move(peer->fd), key(5), quick());
    });
    auto sent = sync_to_peer(*a, "127.0.0.1:" + local.substr(local.rfind(':') + 1), key(5), quick());
    t.join();
    storage::sys::set_fault_hook(nullptr);
    const int writes = g_pwrites.load();
    const uint64_t frames = fs::file_size(path) / storage::kFrameSize;  // about the pages the session wrote
    b->reset();
    auto reopened = file_builder(path).open();
    EXPECT_TRUE(reopened) << reopened.error().display();
    expect_clean(**reopened);
    const auto now = whole(**reopened);
    EXPECT_TRUE(now == before || now == after) << "a partial session is visible";
    if (listener || sent) {
      EXPECT_EQ(now, after) << "a side was told the session succeeded";
    }
    if (fail_at < 0) {
      EXPECT_TRUE(listener && sent) << error_text(listener) << " / " << error_text(sent);
    }
    return std::make_pair(writes, frames);
  };
  const auto [writes, frames] = session(-1);
  ASSERT_GT(frames, 200u);
  EXPECT_LT(writes * 8u, frames) << "frames are written one by one";
  for (int k = 0; k < writes; ++k) {
    SCOPED_TRACE("write " + std::to_string(k) + " of " + std::to_string(writes) + " fails");
    session(k);
  }
}

// A large table's patch fills many leaves, which the listener's transaction
// seals while the session goes on; a connection cut right after that patch
// drops the transaction. The file keeps every byte it had, reopens to the
// rows it had and checks clean, and the next session stores everything.
TEST(SyncFaults, ConnectionCutAfterALargePatchLeavesTheFileAsItWas) {
  auto a = memory_db();
  TableModel big;
  for (uint64_t i = 0; i < 60000; ++i) {
    Bytes k(8), v(8);
    store_be64(k.data(), i);
    store_u64(v.data(), i * 0x9E3779B97F4A7C15ull);
    big[k] = v;
  }
  write_rows(*a, "big", big);
  write_rows(*a, "small", {{bytes("s"), bytes("t")}});
  ScratchDir dir;
  const fs::path path = dir.path() / "b.db";
  std::map<std::string, TableModel> before;
  {
    auto b = file_builder(path).create();
    ASSERT_TRUE(b) << b.error().display();
    write_rows(**b, "small", {{bytes("s"), bytes("old")}, {bytes("only_b"), bytes("stays")}});
    // A session stores the node's id first when it has none: not part of
    // what a dropped session must leave.
    ASSERT_TRUE((*b)->node_id());
    before = whole(**b);
  }
  auto file_bytes = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
  };
  const std::vector<char> saved = file_bytes();
  {
    auto b = file_builder(path).open();
    ASSERT_TRUE(b) << b.error().display();
    auto l = listen_on_port(0);
    const std::string local = *local_address_text(l->get());
    Result<std::vector<SyncedTable>, StorageError> listener = std::vector<SyncedTable>{};
    std::thread t([&] {
      auto peer = accept_one(l->get());
      const int socket = peer->fd.get();
      SessionOptions o = quick();
      o.hook = [socket](ResponderPoint p) {
        if (p == ResponderPoint::PatchApplied) ::shutdown(socket, SHUT_RDWR);
      };
      listener = serve_sync_session(**b, std::move(peer->fd), key(6), o);
    });
    auto sent = sync_to_peer(*a, "127.0.0.1:" + local.substr(local.rfind(':') + 1), key(6), quick());
    t.join();
    EXPECT_FALSE(listener);
    EXPECT_FALSE(sent);
  }
  EXPECT_TRUE(file_bytes() == saved) << "the dropped session changed the file";
  auto b = file_builder(path).open();
  ASSERT_TRUE(b) << b.error().display();
  expect_clean(**b);
  EXPECT_EQ(whole(**b), before);

  auto l = listen_on_port(0);
  const std::string local = *local_address_text(l->get());
  Result<std::vector<SyncedTable>, StorageError> listener = std::vector<SyncedTable>{};
  std::thread t([&] {
    auto peer = accept_one(l->get());
    listener = serve_sync_session(**b, std::move(peer->fd), key(6), quick());
  });
  auto sent = sync_to_peer(*a, "127.0.0.1:" + local.substr(local.rfind(':') + 1), key(6), quick());
  t.join();
  ASSERT_TRUE(listener && sent) << error_text(listener) << " / " << error_text(sent);
  expect_clean(**b);
  EXPECT_EQ(read_table(**b, "big"), big);
}

}  // namespace
}  // namespace dz::sync
