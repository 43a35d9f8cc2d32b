// Applying patches: plain puts and deletes (and a seeded model of patches
// in any key order), the CRDT rule key by key (as a table of stored against
// incoming values), and the push side's handling of oversized patches and
// of the peer's answers.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>
#include <random>

#include "sync/apply/apply_patch.hpp"
#include "sync_test_util.hpp"

namespace dz::sync {
namespace {

using namespace testing;

Bytes put_value(CrdtVersion v, const Bytes& payload) { return encode_crdt_value(v, EntryKind::Put, payload); }
Bytes tomb_value(CrdtVersion v) { return encode_crdt_value(v, EntryKind::Tombstone, {}); }

PatchEntry crdt(EntryKind kind, CrdtVersion v, const Bytes& payload = {}) {
  return {v, bytes("k"), encode_crdt_value(v, kind, payload), kind};
}

Bytes encoded(const SyncPatch& patch) { return *patch.encode(patch.encoded_length()); }

// Applies an in-memory patch as the responder does: read from its bytes.
Result<ApplyOutcome, StorageError> apply(txn::WriteTxn& w, std::string_view table, const SyncPatch& patch) {
  const Bytes bytes = encoded(patch);
  auto view = PatchView::parse(bytes);
  EXPECT_TRUE(view) << view.error().display();
  return apply_patch(w, table, *view);
}

TEST(ApplyPatch, PlainPutsAndDeletes) {
  auto db = memory_db();
  write_rows(*db, "t", {{bytes("a"), bytes("1")}, {bytes("b"), bytes("2")}});
  SyncPatch patch{{{std::nullopt, bytes("a"), bytes("9"), EntryKind::Put},
                   {std::nullopt, bytes("b"), {}, EntryKind::Tombstone},
                   {std::nullopt, bytes("zz"), {}, EntryKind::Tombstone},
                   {std::nullopt, bytes("c"), Bytes(5000, 'c'), EntryKind::Put}},
                  1, false};
  {
    auto w = db->begin_write();
    auto out = apply(*w, "t", patch);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->applied, 4u);
    EXPECT_EQ(out->kept_local + out->unchanged, 0u);
    ASSERT_TRUE(std::move(*w).commit());
  }
  EXPECT_EQ(read_table(*db, "t"), (TableModel{{bytes("a"), bytes("9")}, {bytes("c"), Bytes(5000, 'c')}}));

  // A missing table is created, even by an empty patch.
  {
    auto w = db->begin_write();
    ASSERT_TRUE(apply(*w, "fresh", SyncPatch{}));
    ASSERT_TRUE(std::move(*w).commit());
  }
  auto names = table_names(*db);
  EXPECT_NE(std::find(names.begin(), names.end(), "fresh"), names.end());

  // An invalid patch opens nothing and writes nothing.
  auto w = db->begin_write();
  auto bad = apply(*w, "t", SyncPatch{{{std::nullopt, bytes("a"), bytes("x"), EntryKind::Tombstone}}, 1, false});
  EXPECT_EQ(bad.error().display(), "sync error: invalid patch entry 0: physical tombstone carries a value");
}

// Patches of puts and deletes in any order, repeated keys included, with
// many values equal to the stored ones, long ascending runs and gaps: the
// table ends as applying the entries one by one to a map leaves it.
TEST(ApplyPatch, SeededPlainPatchesAgainstAMap) {
  const uint64_t seed = 0xA991;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto key = [](uint64_t i) {
    Bytes k(8);
    for (int b = 0; b < 8; ++b) k[b] = static_cast<uint8_t>(i >> (56 - 8 * b));
    return k;
  };
  auto value = [&] { return Bytes(rng() % 50 == 0 ? 2000 + rng() % 3000 : rng() % 40, static_cast<uint8_t>(rng())); };
  auto db = memory_db();
  TableModel model;
  for (uint64_t i = 0; i < 20000; ++i)
    if (rng() % 3 != 0) model[key(i)] = value();
  write_rows(*db, "t", model);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    SyncPatch patch{{}, 1, false};
    const int runs = 1 + static_cast<int>(rng() % 4);
    for (int r = 0; r < runs; ++r) {
      // An ascending stretch, short or spanning many leaves,
      // with gaps, then and now a step back.
      uint64_t at = rng() % 21000;
      const size_t length = rng() % 3 == 0 ? 5000 : 1 + rng() % 300;
      for (size_t n = 0; n < length && at < 21000; ++n, at += 1 + (rng() % 10 == 0 ? rng() % 200 : 0)) {
        const Bytes k = key(at);
        const int what = static_cast<int>(rng() % 10);
        if (what == 0) {
          patch.entries.push_back({std::nullopt, k, {}, EntryKind::Tombstone});
        } else if (what < 6 && model.contains(k)) {
          patch.entries.push_back({std::nullopt, k, model.at(k), EntryKind::Put});  // the value held
        } else {
          patch.entries.push_back({std::nullopt, k, value(), EntryKind::Put});
        }
        if (rng() % 50 == 0) at -= std::min<uint64_t>(at, rng() % 30);  // a key again, or one below
      }
    }
    for (const PatchEntry& e : patch.entries) {
      if (e.kind == EntryKind::Tombstone) model.erase(e.key);
      else model[e.key] = e.value;
    }
    auto w = db->begin_write();
    auto out = apply(*w, "t", patch);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->applied, patch.entries.size());
    ASSERT_TRUE(std::move(*w).commit());
    ASSERT_EQ(read_table(*db, "t"), model);
  }
}

// The work of a plain patch: one put per entry, and each page of the
// table rewritten at most once however many of its entries change.
TEST(ApplyPatch, UpdatesRewriteEachTouchedPageOnce) {
  auto key = [](uint64_t i) {
    Bytes k(8);
    for (int b = 0; b < 8; ++b) k[b] = static_cast<uint8_t>(i >> (56 - 8 * b));
    return k;
  };
  auto db = memory_db();
  TableModel model;
  // About 200 rows a leaf, about 100 leaves under one root.
  for (uint64_t i = 0; i < 20000; ++i) model[key(i)] = Bytes(24, static_cast<uint8_t>(i));
  write_rows(*db, "t", model);
  struct Case {
    const char* name;
    uint64_t first, step, count;
    size_t max_pages;  // leaves touched and the root
  };
  const Case cases[] = {
      {"one key in each of 40 leaves", 7, 500, 40, 41},
      {"1000 keys in a row: a few leaves", 9000, 1, 1000, 8},
      {"every key: every leaf once", 0, 1, 20000, 110},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncPatch patch{{}, 1, false};
    for (uint64_t n = 0; n < c.count; ++n)
      patch.entries.push_back({std::nullopt, key(c.first + n * c.step), Bytes(24, 0xEE), EntryKind::Put});
    auto w = db->begin_write();
    const uint64_t ops = w->operation_count();
    auto out = apply(*w, "t", patch);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(out->applied, c.count);
    EXPECT_EQ(w->operation_count() - ops, c.count);
    EXPECT_LE(w->allocator().allocated().size(), c.max_pages);
  }
}

TEST(ApplyPatch, CrdtRule) {
  const CrdtVersion v{5, 0, 9};
  Bytes noncanonical_put = put_value({6, 0, 0}, bytes("old"));
  noncanonical_put[1] = 7;
  Bytes tomb_with_tail = tomb_value({6, 0, 0});
  tomb_with_tail.push_back(1);
  const struct {
    const char* name;
    std::optional<Bytes> stored;
    PatchEntry incoming;
    Bytes expected;
    int outcome;  // 0 applied, 1 kept local, 2 unchanged
  } cases[] = {
      {"no stored value", std::nullopt, crdt(EntryKind::Put, v, bytes("x")), put_value(v, bytes("x")), 0},
      {"second field decides", put_value({5, 0, 9}, bytes("s")), crdt(EntryKind::Put, {5, 1, 0}, bytes("i")),
       put_value({5, 1, 0}, bytes("i")), 0},
      {"signed primary", put_value({0, 0, 0}, bytes("s")), crdt(EntryKind::Put, {-1, 0, 0}, bytes("i")),
       put_value({0, 0, 0}, bytes("s")), 1},
      {"unsigned tiebreak", put_value({1, 1, uint64_t{1} << 63}, bytes("s")), crdt(EntryKind::Put, {1, 1, 1}, bytes("i")),
       put_value({1, 1, uint64_t{1} << 63}, bytes("s")), 1},
      {"tombstone beats put at equal versions", put_value(v, bytes("s")), crdt(EntryKind::Tombstone, v),
       tomb_value(v), 0},
      {"put loses to tombstone at equal versions", tomb_value(v), crdt(EntryKind::Put, v, bytes("i")), tomb_value(v), 1},
      {"greater payload wins (incoming)", put_value(v, {0x61, 0x62}), crdt(EntryKind::Put, v, {0x62}), put_value(v, {0x62}), 0},
      {"greater payload wins (stored)", put_value(v, {0x62}), crdt(EntryKind::Put, v, {0x61, 0x62}), put_value(v, {0x62}), 1},
      {"longer payload with the same prefix wins", put_value(v, {0x61}), crdt(EntryKind::Put, v, {0x61, 0x00}),
       put_value(v, {0x61, 0x00}), 0},
      {"identical", put_value(v, bytes("same")), crdt(EntryKind::Put, v, bytes("same")), put_value(v, bytes("same")), 2},
      {"not a CRDT value", Bytes(10, 1), crdt(EntryKind::Put, {-9, 0, 0}, bytes("i")), put_value({-9, 0, 0}, bytes("i")), 0},
      {"kind byte 2 is not a CRDT value", [] { Bytes b = put_value({9, 0, 0}, bytes("s")); b[0] = 2; return b; }(),
       crdt(EntryKind::Put, {1, 0, 0}, bytes("i")), put_value({1, 0, 0}, bytes("i")), 0},
      {"greater stored value rewritten canonical", noncanonical_put, crdt(EntryKind::Put, {5, 0, 0}, bytes("i")),
       put_value({6, 0, 0}, bytes("old")), 1},
      {"equal tombstone with a tail made canonical", tomb_with_tail, crdt(EntryKind::Tombstone, {6, 0, 0}),
       tomb_value({6, 0, 0}), 2},
  };
  for (const auto& c : cases) {
    auto db = memory_db();
    write_rows(*db, "t", c.stored ? TableModel{{bytes("k"), *c.stored}} : TableModel{});
    auto w = db->begin_write();
    auto out = apply(*w, "t", SyncPatch{{c.incoming}, 3, true});
    ASSERT_TRUE(out) << c.name << ": " << out.error().display();
    ASSERT_TRUE(std::move(*w).commit());
    const uint64_t counts[] = {out->applied, out->kept_local, out->unchanged};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(counts[i], i == c.outcome ? 1u : 0u) << c.name;
    EXPECT_EQ(read_table(*db, "t"), (TableModel{{bytes("k"), c.expected}})) << c.name;
  }
}

class RecordingPeer final : public SyncTransport {
 public:
  explicit RecordingPeer(std::optional<SyncMessage> answer) : answer_(std::move(answer)) {}
  Result<void, SyncError> send_message(const SyncMessage& m) override {
    sent.push_back(m);
    return {};
  }
  Result<SyncMessage, SyncError> recv_message() override {
    if (!answer_) return fail(SyncError::transport_closed());
    return *answer_;
  }
  Result<void, SyncError> close() override { return {}; }
  std::vector<SyncMessage> sent;

 private:
  std::optional<SyncMessage> answer_;
};

TEST(PushPatch, PeerAnswersAndOversizedPatches) {
  const SyncPatch small{{{std::nullopt, bytes("k"), bytes("v"), EntryKind::Put}}, 1, false};
  const struct {
    const char* name;
    std::optional<SyncMessage> answer;
    std::string result;
  } cases[] = {
      {"acknowledged", msg::PatchAck{1, 2, 3}, "ok 1 2 3"},
      {"peer error", msg::Error{"no room"}, "remote error: no room"},
      {"done instead", msg::Done{}, "unexpected message: expected PatchAck, got Done"},
      {"transport gone", std::nullopt, "transport closed"},
  };
  for (const auto& c : cases) {
    RecordingPeer peer(c.answer);
    auto r = push_patch_to_peer(encoded(small), peer);
    const std::string got = r ? fmt::format("ok {} {} {}", r->applied, r->kept_local, r->unchanged) : r.error().display();
    EXPECT_EQ(got, c.result) << c.name;
    ASSERT_EQ(peer.sent.size(), 1u);
    EXPECT_EQ(SyncPatch::decode(peer.sent[0].as<msg::PatchData>().patch).value(), small);
  }

  // One byte over the payload limit: the peer is told, no PatchData leaves.
  SyncPatch big;
  big.entries.push_back({std::nullopt, Bytes(2048, 1), Bytes(67106766, 0), EntryKind::Put});
  big.entries.push_back({std::nullopt, {}, Bytes(14, 0), EntryKind::Put});
  ASSERT_EQ(big.encoded_length(), 67108860u);
  const uint64_t length = big.encoded_length();
  RecordingPeer peer(msg::PatchAck{});
  auto r = push_patch_to_peer(encoded(big), peer);
  const std::string text = fmt::format("serialized patch is {} bytes, sync payload limit is 67108859", length);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "patch error: " + text);
  ASSERT_EQ(peer.sent.size(), 1u);
  EXPECT_EQ(peer.sent[0].as<msg::Error>().message, text);
}

TEST(PushPatch, ReportsToAClosedPeerStillReturnTheError) {
  RecordingPeer gone(std::nullopt);
  StorageError e = report_database_error_to_peer(gone, StorageError::sync("disk on fire"));
  EXPECT_EQ(e.display(), "sync error: disk on fire");
  EXPECT_EQ(gone.sent[0].as<msg::Error>().message, "sync error: disk on fire");
  auto patch = report_patch_error_to_peer(SyncPatch::decode(Bytes(3, 0)), gone);
  EXPECT_EQ(patch.error().display(), "patch error: patch data truncated: expected at least 18 bytes, got 3");
  EXPECT_EQ(gone.sent[1].as<msg::Error>().message, "patch data truncated: expected at least 18 bytes, got 3");
}

}  // namespace
}  // namespace dz::sync
