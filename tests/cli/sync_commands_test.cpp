// The shell's sync commands: argument and key refusals before any network
// traffic, `.keygen` and `.nodeid`, and two shells' databases brought in
// step over loopback in both directions, with the refusal of an index.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "cli/commands/dot_command.hpp"
#include "cli/formatter/format_result.hpp"
#include "shell_database.hpp"
#include "sync/sync_key.hpp"

namespace dz::cli {
namespace {

using Kind = DotCommandOutcome::Kind;

// Captures a command's text and tells a waiting thread the listening port.
class PortWatcher final : public Writer {
 public:
  Result<void, std::string> write(std::string_view text) override {
    std::lock_guard lock(mu_);
    buffer.append(text);
    std::smatch m;
    if (std::regex_search(buffer, m, std::regex(R"(Listening on 0\.0\.0\.0:(\d+)\.\.\.\n)"))) {
      port = m[1];
      cv_.notify_all();
    }
    return {};
  }
  std::string wait_port() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !port.empty(); });
    return port;
  }
  std::string buffer;
  std::string port;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

class SyncCommands : public testing::ShellDatabase {
 protected:
  void SetUp() override {
    testing::ShellDatabase::SetUp();
    // Commits without syncing keep no page digests, and without digests
    // every session sends every table whole: these databases sync.
    conn_.reset();
    db_ = create_synced("a.db");
    auto own = sql::Connection::open(db_);
    ASSERT_TRUE(own) << own.error().display();
    conn_ = std::move(*own);
    peer_db_ = create_synced("peer.db");
    auto c = sql::Connection::open(peer_db_);
    ASSERT_TRUE(c) << c.error().display();
    peer_conn_ = std::move(*c);
    key_ = *sync::generate_sync_key_text();
  }
  void TearDown() override {
    peer_conn_.reset();
    peer_db_.reset();
    testing::ShellDatabase::TearDown();
  }
  std::shared_ptr<core::DatabaseHandle> create_synced(const std::string& name) {
    core::DatabaseBuilder b((dir_ / name).string());
    b.argon2_profile(storage::Argon2Profile::Iot);
    const std::string pass = "secret";
    b.passphrase(std::span(reinterpret_cast<const uint8_t*>(pass.data()), pass.size()));
    b.sync_mode(txn::SyncMode::Normal);
    auto h = std::move(b).create();
    EXPECT_TRUE(h) << (h ? "" : h.error().display());
    return h ? *h : nullptr;
  }
  std::pair<Kind, std::string> cmd(std::string_view line) {
    BufferWriter out;
    auto r = dispatch_dot_command(line, db_, *conn_, settings_, out);
    return {r.kind, out.buffer};
  }
  struct Session {
    Kind sender_kind, listener_kind;
    std::string sender, listener, port;
  };
  // `from_peer`: the peer database pushes into this one.
  Session sync_once(bool from_peer, const std::string& listen_key, const std::string& sync_key) {
    auto [ldb, lconn] = from_peer ? std::tie(db_, conn_) : std::tie(peer_db_, peer_conn_);
    auto [sdb, sconn] = from_peer ? std::tie(peer_db_, peer_conn_) : std::tie(db_, conn_);
    Session s;
    PortWatcher watcher;
    std::thread listener([&] {
      ShellSettings settings;
      s.listener_kind = dispatch_dot_command(".listen 0 " + listen_key, ldb, *lconn, settings, watcher).kind;
    });
    s.port = watcher.wait_port();
    BufferWriter out;
    ShellSettings settings;
    s.sender_kind = dispatch_dot_command(".sync 127.0.0.1:" + s.port + " " + sync_key, sdb, *sconn, settings, out).kind;
    listener.join();
    s.sender = out.buffer;
    s.listener = watcher.buffer;
    return s;
  }
  std::string rows(sql::Connection& c) {
    auto r = c.execute("SELECT * FROM t ORDER BY id");
    if (!r) return r.error().display();
    ShellSettings csv;
    csv.mode = OutputMode::Csv;
    csv.headers = false;
    return format_result(*r, csv, std::nullopt);
  }
  ShellSettings settings_;
  std::shared_ptr<core::DatabaseHandle> peer_db_;
  std::unique_ptr<sql::Connection> peer_conn_;
  std::string key_;
};

TEST_F(SyncCommands, RefusalsBeforeAnyConnection) {
  const std::string sixteen = sync::base64_encode(std::vector<uint8_t>(16, 1).data(), 16);
  const struct {
    std::string line;
    std::string out;
  } cases[] = {
      {".sync 127.0.0.1:9", "Usage: .sync HOST:PORT KEY\n"},
      {".sync 127.0.0.1:9 " + sixteen, "Error: invalid sync key: expected 32 bytes, got 16\n"},
      {".sync 127.0.0.1:9 abc", "Error: invalid sync key: Invalid padding\n"},
      {".sync 127.0.0.1:9 AB==", "Error: invalid sync key: Invalid last symbol 66, offset 1.\n"},
      {".sync localhost:9 " + key_, "Syncing to localhost:9...\nError: I/O error: invalid socket address syntax\n"},
      {".listen", "Usage: .listen [PORT] KEY\n"},
      {".listen 70000 " + key_, "Error: invalid port '70000'\n"},
      {".listen -1 " + key_, "Error: invalid port '-1'\n"},
      {".listen 80 abc", "Error: invalid sync key: Invalid padding\n"},
  };
  for (const auto& c : cases) {
    auto [kind, out] = cmd(c.line);
    EXPECT_EQ(kind, Kind::Failed) << c.line;
    EXPECT_EQ(out, c.out) << c.line;
  }
}

TEST_F(SyncCommands, KeygenAndNodeId) {
  auto [k1, a] = cmd(".keygen");
  auto [k2, b] = cmd(".keygen ignored words");
  EXPECT_EQ(k1, Kind::Continue);
  ASSERT_EQ(a.size(), 45u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(sync::decode_sync_key(a.substr(0, 44)));
  auto [n1, id1] = cmd(".nodeid");
  auto [n2, id2] = cmd(".nodeid");
  EXPECT_EQ(n1, Kind::Continue);
  EXPECT_TRUE(std::regex_match(id1, std::regex("[0-9a-f]{16}\n"))) << id1;
  EXPECT_EQ(id1, id2);
}

TEST_F(SyncCommands, TwoShellsInStep) {
  run("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)");
  run("INSERT INTO t VALUES (1, 'one'), (2, 'two'), (3, 'three')");
  Session first = sync_once(false, key_, key_);
  EXPECT_EQ(first.sender_kind, Kind::Continue) << first.sender;
  EXPECT_EQ(first.listener_kind, Kind::Continue) << first.listener;
  EXPECT_TRUE(first.sender.starts_with("Syncing to 127.0.0.1:" + first.port + "...\n")) << first.sender;
  // The catalog's trees travel too, but the summary counts the user's tables.
  EXPECT_TRUE(first.sender.ends_with("  t: 3 entries\nSynced 1 table(s), 3 total entries.\n")) << first.sender;
  EXPECT_TRUE(std::regex_search(first.listener, std::regex(R"(^Listening on 0\.0\.0\.0:\d+\.\.\.\nConnection from 127\.0\.0\.1:\d+\n)")))
      << first.listener;
  // Both print the same table lines.
  EXPECT_EQ(first.listener.substr(first.listener.find("  ")), first.sender.substr(first.sender.find("  ")));
  EXPECT_EQ(rows(*peer_conn_), rows(*conn_));

  ASSERT_TRUE(peer_conn_->execute("INSERT INTO t VALUES (4, 'four')"));
  Session back = sync_once(true, key_, key_);
  EXPECT_EQ(back.sender_kind, Kind::Continue) << back.sender;
  EXPECT_EQ(rows(*conn_), rows(*peer_conn_));
  EXPECT_NE(rows(*conn_).find("four"), std::string::npos) << rows(*conn_);
  Session again = sync_once(true, key_, key_);
  EXPECT_TRUE(again.sender.ends_with("No tables synced.\n")) << again.sender << "\nfirst:\n" << first.sender << "\nback:\n" << back.sender;
  EXPECT_TRUE(again.listener.ends_with("No tables synced.\n")) << again.listener;
}

TEST_F(SyncCommands, WrongKeyAndIndexRefusals) {
  run("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)");
  Session wrong = sync_once(false, key_, *sync::generate_sync_key_text());
  EXPECT_EQ(wrong.listener_kind, Kind::Failed);
  EXPECT_TRUE(wrong.listener.ends_with("Error: sync error: handshake failed: decryption failed (wrong sync key?)\n"))
      << wrong.listener;
  EXPECT_TRUE(wrong.sender.ends_with("Error: sync error: handshake failed: connection lost (wrong sync key?)\n"))
      << wrong.sender;

  run("CREATE INDEX i ON t (s)");
  Session refused = sync_once(false, key_, key_);
  EXPECT_TRUE(refused.sender.ends_with(
      "Error: sync error: all-table sync does not support reserved table '__idx_t_i'\n"))
      << refused.sender;
  EXPECT_TRUE(refused.listener.ends_with(
      "Error: sync error: remote error: all-table sync does not support reserved table '__idx_t_i'\n"))
      << refused.listener;
}

}  // namespace
}  // namespace dz::cli
