// Whole sessions between two databases over loopback TCP: first syncs and
// resyncs, a seeded model of alternating pushes, refusals on either side,
// a responder driven message by message, bytes flipped on the wire, a
// commit racing the session, and the listener killed at seeded points.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <poll.h>
#include <random>
#include <thread>

#include "base/le.hpp"
#include "core/builder.hpp"
#include "sync/apply/apply_patch.hpp"
#include "sync/diff/table_page_map.hpp"
#include "sync/patch/patch_view.hpp"
#include "sync/session/session.hpp"
#include "sync_test_util.hpp"
#include "txn/integrity/issue.hpp"

namespace dz::sync {
namespace {

using namespace testing;
namespace fs = std::filesystem;

SyncKey key(uint8_t fill) { return SyncKey(std::span<const uint8_t, 32>(Bytes(32, fill).data(), 32)); }

struct Listener {
  UniqueFd fd;
  std::string address;  // "127.0.0.1:P"
};

Listener listener() {
  auto l = listen_on_port(0);
  EXPECT_TRUE(l);
  const std::string local = *local_address_text(l->get());
  return {std::move(*l), "127.0.0.1:" + local.substr(local.rfind(':') + 1)};
}

struct Outcome {
  Result<std::vector<SyncedTable>, StorageError> sender = std::vector<SyncedTable>{};
  Result<std::vector<SyncedTable>, StorageError> listener = std::vector<SyncedTable>{};
};

SessionOptions quick() {
  SessionOptions o;
  o.timeout = std::chrono::milliseconds(5000);
  return o;
}

// Pushes `from` into `to`: `to` listens, `from` connects (through `via`
// when given, which returns the address to dial).
Outcome push(core::DatabaseHandle& from, core::DatabaseHandle& to, const SyncKey& sender_key,
             const SyncKey& listener_key, SessionOptions listener_options = quick(),
             std::function<std::string(const std::string&)> via = nullptr) {
  Listener l = listener();
  Outcome out;
  std::thread t([&] {
    auto peer = accept_one(l.fd.get());
    ASSERT_TRUE(peer);
    out.listener = serve_sync_session(to, std::move(peer->fd), listener_key, listener_options);
  });
  const std::string address = via ? via(l.address) : l.address;
  out.sender = sync_to_peer(from, address, sender_key, quick());
  t.join();
  return out;
}

std::string text(const Result<std::vector<SyncedTable>, StorageError>& r) {
  if (!r) return "Error: " + r.error().display();
  std::string s;
  for (const auto& t : *r) s += t.name + ":" + std::to_string(t.applied) + " ";
  return s.empty() ? "No tables synced." : s;
}

std::map<std::string, TableModel> whole(core::DatabaseHandle& db) {
  std::map<std::string, TableModel> out;
  for (const auto& name : table_names(db)) out[name] = read_table(db, name);
  return out;
}

TEST(SyncSession, FirstSyncThenBackAndAgain) {
  auto a = memory_db(), b = memory_db();
  write_rows(*a, "t", {{bytes("1"), bytes("one")}, {bytes("2"), bytes("two")}, {bytes("3"), bytes("three")}});
  Outcome first = push(*a, *b, key(1), key(1));
  EXPECT_EQ(text(first.sender), "t:3 ");
  EXPECT_EQ(text(first.listener), "t:3 ");
  EXPECT_EQ(read_table(*b, "t"), read_table(*a, "t"));

  write_rows(*b, "t", {{bytes("4"), bytes("four")}});
  Outcome back = push(*b, *a, key(2), key(2));
  EXPECT_EQ(text(back.sender), "t:4 ");
  EXPECT_EQ(read_table(*a, "t").size(), 4u);
  EXPECT_EQ(read_table(*a, "t"), read_table(*b, "t"));

  Outcome again = push(*b, *a, key(2), key(2));
  EXPECT_EQ(text(again.sender), "No tables synced.");
  EXPECT_EQ(text(again.listener), "No tables synced.");
}

TEST(SyncSession, TablesOnOneSideAndEmptyTables) {
  auto a = memory_db(), b = memory_db();
  write_rows(*a, "empty", {});
  write_rows(*a, "\xC3\xA9t\xC3\xA9", {{bytes("k"), Bytes(6000, 'o')}});  // an overflow value
  write_rows(*b, "only_b", {{bytes("k"), bytes("v")}});
  Outcome o = push(*a, *b, key(1), key(1));
  EXPECT_EQ(text(o.sender), "empty:0 \xC3\xA9t\xC3\xA9:1 ");
  EXPECT_EQ(text(o.listener), text(o.sender));
  auto names = table_names(*b);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"empty", "only_b", "\xC3\xA9t\xC3\xA9"}));
  EXPECT_EQ(read_table(*b, "\xC3\xA9t\xC3\xA9"), read_table(*a, "\xC3\xA9t\xC3\xA9"));
  EXPECT_EQ(read_table(*b, "only_b").size(), 1u);
}

// Seeded rounds of inserts and updates, pushed in alternating directions:
// after each session the receiver holds every row of the sender as sent.
TEST(SyncSession, SeededAlternatingModel) {
  std::mt19937_64 rng(0x5157C);
  SCOPED_TRACE("seed 0x5157C");
  std::shared_ptr<core::DatabaseHandle> dbs[2] = {memory_db(), memory_db()};
  const char* tables[] = {"alpha", "beta", "gamma"};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    core::DatabaseHandle& sender = *dbs[round % 2];
    core::DatabaseHandle& receiver = *dbs[1 - round % 2];
    for (int i = rng() % 3; i >= 0; --i) {
      TableModel writes;
      for (int n = rng() % 300; n > 0; --n) {
        const size_t size = rng() % 10 == 0 ? 2000 + rng() % 5000 : rng() % 80;
        writes[bytes(std::to_string(rng() % 2000))] = Bytes(size, static_cast<uint8_t>(rng()));
      }
      write_rows(sender, tables[rng() % 3], writes);
    }
    const auto sent = whole(sender);
    auto before = whole(receiver);
    Outcome o = push(sender, receiver, key(7), key(7));
    ASSERT_TRUE(o.sender) << o.sender.error().display();
    ASSERT_TRUE(o.listener) << o.listener.error().display();
    EXPECT_EQ(text(o.sender), text(o.listener));
    auto after = whole(receiver);
    for (const auto& [name, rows] : sent) {
      for (const auto& [k, v] : rows) ASSERT_EQ(after[name].at(k), v) << name;
      // Rows only the receiver had stay.
      for (const auto& [k, v] : before[name])
        if (!rows.contains(k)) {
          ASSERT_EQ(after[name].at(k), v) << name;
        }
    }
  }
}

// The work of pushes as counts. To an empty peer every local page is read
// once and no digest is asked for. After a few rows changed at random in a
// three-level table: one digest request per page pair compared, each local
// page read once, a wait of one round trip per level of the tree (not one
// per pair), and fewer than half of the table's pages looked at; the
// receiver reads each page asked about once and no other.
TEST(SyncSession, WorkOfPushesAsCounts) {
  std::mt19937_64 rng(0xC0C0);
  SCOPED_TRACE("seed 0xC0C0");
  auto long_key = [](uint64_t id) {
    Bytes k(200, static_cast<uint8_t>(id));
    store_be64(k.data(), id);
    return k;
  };
  auto a = memory_db(), b = memory_db();
  TableModel rows;
  for (uint64_t i = 0; i < 12000; ++i) rows[long_key(i)] = Bytes(24, static_cast<uint8_t>(rng()));
  write_rows(*a, "t", rows);
  // The messages the sender sends besides digest requests: the table list
  // request, the table's begin, patch and end, and Done.
  constexpr uint64_t kOtherMessages = 5;
  SessionCounts listened;
  auto push_counted = [&](SessionCounts& counts) {
    Listener l = listener();
    std::thread t([&] {
      auto peer = accept_one(l.fd.get());
      ASSERT_TRUE(peer);
      SessionOptions options = quick();
      options.counts = &listened;
      EXPECT_TRUE(serve_sync_session(*b, std::move(peer->fd), key(3), options));
    });
    SessionOptions options = quick();
    options.counts = &counts;
    auto sent = sync_to_peer(*a, l.address, key(3), options);
    t.join();
    ASSERT_TRUE(sent) << sent.error().display();
  };

  SessionCounts first;
  push_counted(first);
  EXPECT_EQ(first.pages_compared, 0u);
  EXPECT_EQ(first.round_trips, 0u);
  EXPECT_EQ(first.transport.messages_sent, kOtherMessages);
  EXPECT_EQ(listened.pages_read, 0u);
  const uint64_t table_pages = first.pages_read;
  ASSERT_GT(table_pages, 300u);

  TableModel changed;
  for (int i = 0; i < 10; ++i) changed[long_key(rng() % 12000)] = Bytes(24, 0xEE);
  write_rows(*a, "t", changed);
  SessionCounts second;
  push_counted(second);
  EXPECT_EQ(read_table(*b, "t"), read_table(*a, "t"));
  EXPECT_EQ(second.round_trips, 3u);
  EXPECT_EQ(second.pages_read, second.pages_compared);
  EXPECT_EQ(listened.pages_read, second.pages_compared);
  EXPECT_EQ(second.transport.messages_sent, second.pages_compared + kOtherMessages);
  EXPECT_LT(second.pages_compared, table_pages / 2);
}

TEST(SyncSession, Refusals) {
  auto a = memory_db(), b = memory_db();
  write_rows(*a, "t", {{bytes("1"), bytes("x")}});
  Outcome wrong = push(*a, *b, key(1), key(2));
  EXPECT_EQ(text(wrong.listener), "Error: sync error: handshake failed: decryption failed (wrong sync key?)");
  EXPECT_EQ(text(wrong.sender), "Error: sync error: handshake failed: connection lost (wrong sync key?)");

  EXPECT_EQ(text(sync_to_peer(*a, "localhost:4248", key(1))), "Error: I/O error: invalid socket address syntax");
  EXPECT_EQ(text(sync_to_peer(*a, "[::1:4248", key(1))), "Error: I/O error: invalid socket address syntax");

  write_rows(*a, "__idx_t_i", {{bytes("x"), {}}});
  Outcome reserved_here = push(*a, *b, key(1), key(1));
  EXPECT_EQ(text(reserved_here.sender),
            "Error: sync error: database error: sync error: all-table sync does not support reserved table '__idx_t_i'");
  EXPECT_EQ(text(reserved_here.listener),
            "Error: sync error: remote error: all-table sync does not support reserved table '__idx_t_i'");
  Outcome reserved_there = push(*b, *a, key(1), key(1));
  EXPECT_EQ(text(reserved_there.listener),
            "Error: sync error: database error: sync error: all-table sync does not support reserved table '__idx_t_i'");
  EXPECT_EQ(text(reserved_there.sender),
            "Error: sync error: remote error: all-table sync does not support reserved table '__idx_t_i'");
  EXPECT_TRUE(read_table(*b, "t").empty());
}

// Options whose hook commits to the listener's table "u" when the second
// message arrives, after its table list went out.
SessionOptions commit_after_table_list(core::DatabaseHandle& listener, int& received) {
  SessionOptions options = quick();
  options.hook = [&listener, &received](ResponderPoint p) {
    if (p == ResponderPoint::MessageReceived && ++received == 2)
      write_rows(listener, "u", {{bytes("2"), bytes("z")}});
  };
  return options;
}

TEST(SyncSession, CommitAfterTheTableListRefusesTheSession) {
  auto a = memory_db(), b = memory_db();
  write_rows(*a, "t", {{bytes("1"), bytes("x")}});
  write_rows(*b, "u", {{bytes("1"), bytes("y")}});
  int received = 0;
  Outcome o = push(*a, *b, key(1), key(1), commit_after_table_list(*b, received));
  EXPECT_EQ(text(o.sender), "Error: sync error: remote error: sync target changed after its table list was advertised");
  EXPECT_EQ(text(o.listener),
            "Error: sync error: database error: sync error: sync target changed after its table list was advertised");
  EXPECT_TRUE(read_table(*b, "t").empty());
}

// The next table the peer lacks is being gathered while the first one's
// patch is refused: the session ends with the refusal, the gathering is
// waited for and dropped, and the peer keeps none of it.
TEST(SyncSession, RefusalWhileTheNextTableIsGathered) {
  auto a = memory_db(), b = memory_db();
  TableModel rows;
  for (uint32_t i = 0; i < 20000; ++i) rows[bytes("k" + std::to_string(i))] = bytes("v" + std::to_string(i));
  for (const char* name : {"t1", "t2", "t3"}) write_rows(*a, name, rows);
  write_rows(*b, "u", {{bytes("1"), bytes("y")}});
  int received = 0;
  Outcome o = push(*a, *b, key(1), key(1), commit_after_table_list(*b, received));
  EXPECT_EQ(text(o.sender), "Error: sync error: remote error: sync target changed after its table list was advertised");
  EXPECT_EQ(table_names(*b), std::vector<std::string>{"u"});
}

// Judges the patches of table "j": refuses one that holds the key `refused`.
class RefuseKey final : public PatchCheck {
 public:
  explicit RefuseKey(std::string refused) : refused_(std::move(refused)) {}
  bool judges(std::string_view table) const override { return table == "j"; }
  Result<std::optional<std::string>, StorageError> refusal(txn::WriteTxn&, std::string_view,
                                                           const PatchView& patch) const override {
    for (const PatchEntryView& e : patch)
      if (e.key.size() == refused_.size() && std::equal(e.key.begin(), e.key.end(), refused_.begin()))
        return std::optional<std::string>("key '" + refused_ + "' refused");
    return std::nullopt;
  }

 private:
  std::string refused_;
};

// A judged patch refused ends the session with the peer told, and nothing
// of the session stays: neither the table patched before it nor its own,
// also when the patch is large enough to be written while it arrives.
TEST(SyncSession, AJudgedPatchRefusedDropsTheWholeSession) {
  for (bool large : {false, true}) {
    auto a = memory_db(), b = memory_db();
    TableModel rows{{bytes("no"), bytes("x")}};
    for (uint32_t i = 0; large && i < 2000; ++i) rows[bytes("k" + std::to_string(i))] = Bytes(1000, 'v');
    write_rows(*a, "a_first", {{bytes("1"), bytes("x")}});
    write_rows(*a, "j", rows);
    write_rows(*b, "a_first", {{bytes("0"), bytes("y")}});
    const auto before = whole(*b);
    const RefuseKey refuse_no("no");
    SessionOptions judged = quick();
    judged.patch_check = &refuse_no;
    Outcome refused = push(*a, *b, key(1), key(1), judged);
    EXPECT_EQ(text(refused.sender), "Error: sync error: remote error: key 'no' refused") << large;
    EXPECT_EQ(text(refused.listener), "Error: sync error: database error: sync error: key 'no' refused") << large;
    EXPECT_EQ(whole(*b), before) << large;

    const RefuseKey refuse_other("other");
    judged.patch_check = &refuse_other;
    Outcome passed = push(*a, *b, key(1), key(1), judged);
    EXPECT_EQ(text(passed.listener), "a_first:1 j:" + std::to_string(rows.size()) + " ") << large;
    EXPECT_EQ(read_table(*b, "j"), rows) << large;
  }
}

// A peer written message by message against the responder.
struct Step {
  SyncMessage send;
  std::optional<SyncMessage> reply;  // none: no reply expected
};

struct Scripted {
  std::string listener;
  std::vector<std::string> mismatches;
};

Scripted drive(core::DatabaseHandle& db, const std::vector<Step>& steps) {
  Listener l = listener();
  Scripted out;
  std::thread t([&] {
    auto peer = accept_one(l.fd.get());
    out.listener = text(serve_sync_session(db, std::move(peer->fd), key(9), quick()));
  });
  auto socket = connect_with_timeout(*parse_socket_address(l.address));
  configure_socket(socket->get(), std::chrono::milliseconds(5000)).value();
  auto transport = NoiseTransport::connect(*socket, key(9));
  EXPECT_TRUE(transport);
  for (size_t i = 0; i < steps.size() && transport; ++i) {
    EXPECT_TRUE((*transport)->send_message(steps[i].send));
    if (!steps[i].reply) continue;
    auto got = (*transport)->recv_message();
    if (!got || !(*got == *steps[i].reply))
      out.mismatches.push_back("step " + std::to_string(i) + ": " +
                               (got ? std::string(got->name()) +
                                          (got->is<msg::Error>() ? " " + got->as<msg::Error>().message : "")
                                    : got.error().display()));
  }
  if (transport) (void)(*transport)->close();
  t.join();
  return out;
}

TEST(SyncSession, ResponderAnswersMessageByMessage) {
  auto b = memory_db();
  write_rows(*b, "t", {{bytes("1"), bytes("x")}});
  auto collected = collect_table_page_map(b->manager());
  ASSERT_TRUE(collected);
  const uint32_t root = collected->maps.at(0)->root();
  const Digest28 root_digest = collected->maps.at(0)->root_digest();
  auto err = [](std::string t) { return std::optional<SyncMessage>(msg::Error{std::move(t)}); };
  const SyncMessage list = msg::TableListRequest{false};
  const SyncMessage listed = msg::TableListResponse{{{"t", root, root_digest}}};
  const Bytes plain_patch = *SyncPatch{{{std::nullopt, bytes("9"), bytes("new"), EntryKind::Put}}, 1, false}.encode(64);
  const CrdtVersion v{1, 0, 0};
  const Bytes crdt_patch =
      *SyncPatch{{{v, bytes("9"), encode_crdt_value(v, EntryKind::Put, {}), EntryKind::Put}}, 1, true}.encode(64);

  const struct {
    const char* name;
    std::vector<Step> steps;
    std::string listener;
  } cases[] = {
      {"done first", {{msg::Done{}, msg::Done{}}}, "No tables synced."},
      {"hello first", {{msg::Hello{}, std::nullopt}}, "Error: sync error: unexpected message: expected TableListRequest, got Hello"},
      {"CRDT table list", {{msg::TableListRequest{true}, err("peers use different CRDT modes")}},
       "Error: sync error: handshake failed: peer uses a different CRDT mode"},
      {"peer error first", {{msg::Error{"bye"}, std::nullopt}}, "Error: sync error: remote error: bye"},
      {"done inside a table", {{list, listed}, {msg::TableSyncBegin{"t", 1, {}}, std::nullopt}, {msg::Done{}, std::nullopt}},
       "Error: sync error: unexpected message: expected TableSyncEnd, got Done"},
      {"undecodable patch",
       {{list, listed}, {msg::TableSyncBegin{"t", 1, {}}, std::nullopt},
        {msg::PatchData{Bytes(5, 0)}, err("patch data truncated: expected at least 18 bytes, got 5")}},
       "Error: sync error: patch error: patch data truncated: expected at least 18 bytes, got 5"},
      {"CRDT patch",
       {{list, listed}, {msg::TableSyncBegin{"t", 1, {}}, std::nullopt},
        {msg::PatchData{crdt_patch}, err("patch CRDT mode differs from the negotiated session")}},
       "Error: sync error: handshake failed: patch uses a different CRDT mode"},
      // Last: it changes the database the table list above describes.
      {"requests outside and inside a table",
       {{list, listed},
        {msg::DigestRequest{{root}}, err("digest request outside a table sync")},
        {msg::PatchData{plain_patch}, err("patch outside a table sync")},
        {msg::TableSyncEnd{"t"}, err("table sync end does not match the active table")},
        {msg::TableSyncBegin{"__x", 1, {}}, err("reserved tables cannot be synchronized directly")},
        {msg::TableSyncBegin{"nowhere", kNoRootPage, {}}, err("table was advertised by neither peer")},
        {msg::PullRequest{}, err("unexpected message in table sync")},
        {msg::TableSyncBegin{"t", 1, {}}, std::nullopt},
        {msg::TableSyncBegin{"t", 1, {}}, err("nested table sync scope")},
        {msg::DigestRequest{{root, root}}, err("digest request must contain exactly one page")},
        {msg::DigestRequest{{}}, err("digest request must contain exactly one page")},
        {msg::DigestRequest{{kNoRootPage}}, err("digest request must contain exactly one page")},
        {msg::DigestRequest{{root + 1}}, err("database file is corrupted")},
        {msg::EntriesRequest{{root}}, err("unexpected message in table sync")},
        {msg::DigestRequest{{root}}, msg::DigestResponse{{{root, 2, root_digest, {}}}}},
        {msg::TableSyncEnd{"other"}, err("table sync end does not match the active table")},
        {msg::PatchData{plain_patch}, msg::PatchAck{1, 0, 0}},
        {msg::TableSyncEnd{"t"}, std::nullopt},
        {msg::TableSyncBegin{"new", 5, {}}, std::nullopt},
        {msg::DigestRequest{{5}}, err("table 'new' was not advertised")},
        {msg::PatchData{plain_patch}, msg::PatchAck{1, 0, 0}},
        {msg::TableSyncEnd{"new"}, std::nullopt},
        {msg::Done{}, msg::Done{}}},
       "t:1 new:1 "},
  };
  for (const auto& c : cases) {
    const auto before = whole(*b);
    Scripted s = drive(*b, c.steps);
    EXPECT_EQ(s.listener, c.listener) << c.name;
    EXPECT_TRUE(s.mismatches.empty()) << c.name << ": " << (s.mismatches.empty() ? "" : s.mismatches[0]);
    if (c.listener.starts_with("Error")) {
      EXPECT_EQ(whole(*b), before) << c.name << ": a failed session changes nothing";
    }
  }
  EXPECT_EQ(read_table(*b, "new"), (TableModel{{bytes("9"), bytes("new")}}));
}

}  // namespace
}  // namespace dz::sync
