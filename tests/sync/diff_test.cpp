// Page maps and the tree diff: a seeded comparison with a brute-force
// oracle (every local entry the peer lacks or holds differently must be
// sent, nothing that is not local), the peer's wrong answers, the walk's
// access rules and the limits of one diff; snapshot pages read in groups
// against one-by-one reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <random>
#include <set>

#include "base/le.hpp"
#include "storage/page/leaf_checks.hpp"
#include "storage/page/leaf_node.hpp"
#include "storage/page/page.hpp"
#include "sync/diff/encoded_leaf.hpp"
#include "sync/diff/snapshot_pages.hpp"
#include "sync/diff/table_page_map.hpp"
#include "sync/patch/sync_patch.hpp"
#include "sync_test_util.hpp"

namespace dz::sync {
namespace {

using namespace testing;

// A peer inside the test: answers each request with `answer`, counting them.
class ScriptedPeer final : public SyncTransport {
 public:
  explicit ScriptedPeer(std::function<SyncMessage(const SyncMessage&)> answer) : answer_(std::move(answer)) {}
  Result<void, SyncError> send_message(const SyncMessage& m) override {
    ++requests;
    pending_.push_back(answer_(m));
    return {};
  }
  Result<SyncMessage, SyncError> recv_message() override {
    if (pending_.empty()) return fail(SyncError::transport_closed());
    SyncMessage m = std::move(pending_.front());
    pending_.pop_front();
    return m;
  }
  Result<void, SyncError> close() override { return {}; }
  int requests = 0;

 private:
  std::function<SyncMessage(const SyncMessage&)> answer_;
  std::deque<SyncMessage> pending_;
};

// A peer serving its digests from its own page map, as the responder does.
ScriptedPeer serving(TablePageMap& map) {
  return ScriptedPeer([&map](const SyncMessage& m) -> SyncMessage {
    auto d = build_page_digest(map, m.as<msg::DigestRequest>().pages.at(0));
    if (!d) return msg::Error{d.error().display()};
    return msg::DigestResponse{{*d}};
  });
}

std::unique_ptr<TablePageMap> map_of(core::DatabaseHandle& db, std::string_view table, CollectedTables& keep) {
  auto c = collect_table_page_map(db.manager());
  EXPECT_TRUE(c) << c.error().display();
  keep = std::move(*c);
  for (auto& m : keep.maps)
    if (m->name() == table) return std::move(m);
  return nullptr;
}

Bytes key_of(uint32_t i) {
  Bytes k(4);
  for (int b = 0; b < 4; ++b) k[b] = static_cast<uint8_t>(i >> (24 - 8 * b));
  return k;
}

TableModel rows(uint32_t from, uint32_t to, std::string_view tag, size_t value_size = 60) {
  TableModel m;
  for (uint32_t i = from; i < to; ++i) {
    Bytes v(value_size, static_cast<uint8_t>(i));
    std::copy(tag.begin(), tag.end(), v.begin());
    m[key_of(i)] = v;
  }
  return m;
}

// A page map over a fresh snapshot; `digests` false views the tree as a
// database without digests (every digest zero).
std::unique_ptr<TablePageMap> without_digests(core::DatabaseHandle& db, std::string_view table, bool digests) {
  CollectedTables keep;
  auto m = map_of(db, table, keep);
  auto snapshot = std::make_shared<txn::ReadTxn>(db.manager().begin_read());
  return std::make_unique<TablePageMap>(std::string(table), snapshot, m->root(), digests ? m->root_digest() : Digest28{},
                                        digests);
}

// The diff's entries as the patch made of them carries them.
std::vector<PatchEntry> listed(const EncodedDiff& diff) {
  auto patch = SyncPatch::decode(EncodedDiff(diff).into_patch(0));
  EXPECT_TRUE(patch) << patch.error().display();
  return patch->entries;
}

TableModel as_model(const std::vector<PatchEntry>& entries) {
  TableModel m;
  for (const auto& e : entries) m[e.key] = e.value;
  return m;
}

TEST(TreeDiff, EqualRootsSendNothing) {
  auto a = memory_db(), b = memory_db();
  write_rows(*a, "t", rows(0, 500, "same"));
  write_rows(*b, "t", rows(0, 500, "same"));
  CollectedTables ka, kb;
  auto ma = map_of(*a, "t", ka), mb = map_of(*b, "t", kb);
  ASSERT_EQ(ma->root_digest(), mb->root_digest());
  ScriptedPeer peer = serving(*mb);
  auto diff = diff_table_with_peer(*ma, peer, mb->root(), mb->root_digest());
  ASSERT_TRUE(diff);
  EXPECT_TRUE(diff->entries.empty());
  EXPECT_EQ(peer.requests, 0);
}

TEST(TreeDiff, SeededAgainstBruteForce) {
  for (uint64_t seed : {0xD1FFull, 21ull, 22ull, 23ull}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto a = memory_db(), b = memory_db();
    const uint32_t n = 200 + rng() % 3000;
    TableModel base = rows(0, n, "base", 20 + rng() % 200);
    write_rows(*a, "t", base);
    write_rows(*b, "t", base);
    // Local changes, peer changes, keys on one side only, deletions.
    TableModel local_change, peer_change;
    std::vector<Bytes> local_delete, peer_delete;
    for (int i = rng() % 40; i > 0; --i) local_change[key_of(rng() % (n + 100))] = Bytes(1 + rng() % 90, 'L');
    for (int i = rng() % 40; i > 0; --i) peer_change[key_of(rng() % (n + 100))] = Bytes(1 + rng() % 90, 'P');
    for (int i = rng() % 10; i > 0; --i) local_delete.push_back(key_of(rng() % n));
    for (int i = rng() % 10; i > 0; --i) peer_delete.push_back(key_of(rng() % n));
    write_rows(*a, "t", local_change, local_delete);
    write_rows(*b, "t", peer_change, peer_delete);

    const TableModel local = read_table(*a, "t"), remote = read_table(*b, "t");
    const bool unchanged = local_change.empty() && local_delete.empty() && peer_change.empty() && peer_delete.empty();
    for (bool digests : {true, false}) {
      SCOPED_TRACE(digests ? "with digests" : "without digests");
      auto ma = without_digests(*a, "t", digests), mb = without_digests(*b, "t", digests);
      ScriptedPeer peer = serving(*mb);
      auto diff = diff_table_with_peer(*ma, peer, mb->root(), mb->root_digest());
      ASSERT_TRUE(diff) << diff.error().display();
      std::set<Bytes> keys;
      const std::vector<PatchEntry> entries = listed(diff->entries);
      for (const auto& e : entries) {
        EXPECT_TRUE(keys.insert(e.key).second) << "key sent twice";
        auto it = local.find(e.key);
        ASSERT_NE(it, local.end()) << "sent a key the local table lacks";
        EXPECT_EQ(e.value, it->second);
      }
      for (const auto& [k, v] : local) {
        auto theirs = remote.find(k);
        if (theirs == remote.end() || theirs->second != v) {
          EXPECT_TRUE(keys.contains(k)) << "missing a differing key";
        }
      }
      EXPECT_EQ(diff->pages_compared, static_cast<uint64_t>(peer.requests));
      // Without digests no page pair counts as identical: everything goes.
      if (!digests) {
        EXPECT_EQ(as_model(entries), local);
      }
      if (digests && unchanged) {
        EXPECT_TRUE(diff->entries.empty());
      }
    }
  }
}

// One value changed in place: only its leaf is sent, whole, and every other
// child of the root is skipped as identical.
TEST(TreeDiff, ChangedLeafIsSentWhole) {
  auto a = memory_db(), b = memory_db();
  const TableModel base = rows(0, 2000, "base");
  write_rows(*a, "t", base);
  write_rows(*b, "t", base);
  write_rows(*a, "t", {{key_of(1000), Bytes(60, 'x')}});
  CollectedTables ka, kb;
  auto ma = map_of(*a, "t", ka), mb = map_of(*b, "t", kb);
  ScriptedPeer peer = serving(*mb);
  auto diff = diff_table_with_peer(*ma, peer, mb->root(), mb->root_digest());
  ASSERT_TRUE(diff) << diff.error().display();
  auto root = build_page_digest(*ma, ma->root());
  ASSERT_EQ(root->page_type, 1) << "the table must span several leaves";
  const size_t children = root->children.size();
  EXPECT_EQ(diff->pages_compared, 1 + children);
  EXPECT_EQ(diff->subtrees_identical, children - 1);
  // The entries of exactly one leaf, around the changed key, in key order.
  const std::vector<PatchEntry> entries = listed(diff->entries);
  ASSERT_GT(entries.size(), 1u);
  EXPECT_TRUE(as_model(entries).contains(key_of(1000)));
  for (size_t i = 1; i < entries.size(); ++i) EXPECT_LT(entries[i - 1].key, entries[i].key);
  const TableModel local = read_table(*a, "t");
  for (const auto& e : entries) EXPECT_EQ(local.at(e.key), e.value);
}

// Branches with different child counts: the whole local subtree goes, in
// key order, and the peer's entries are never asked for.
TEST(TreeDiff, DifferentShapesSendTheLocalSubtree) {
  auto a = memory_db(), b = memory_db();
  write_rows(*a, "t", rows(0, 300, "a", 60));   // a few leaves
  write_rows(*b, "t", rows(0, 400, "b", 60));   // one leaf more
  CollectedTables ka, kb;
  auto ma = map_of(*a, "t", ka), mb = map_of(*b, "t", kb);
  const size_t local_children = build_page_digest(*ma, ma->root())->children.size();
  const size_t peer_children = build_page_digest(*mb, mb->root())->children.size();
  ASSERT_NE(local_children, peer_children);
  ASSERT_GE(local_children, 2u);
  ScriptedPeer peer = serving(*mb);
  auto diff = diff_table_with_peer(*ma, peer, mb->root(), mb->root_digest());
  ASSERT_TRUE(diff) << diff.error().display();
  EXPECT_EQ(peer.requests, 1);
  const TableModel local = read_table(*a, "t");
  const std::vector<PatchEntry> entries = listed(diff->entries);
  ASSERT_EQ(entries.size(), local.size());
  size_t i = 0;
  for (const auto& [k, v] : local) {
    EXPECT_EQ(entries[i].key, k);
    EXPECT_EQ(entries[i].value, v);
    ++i;
  }
}

TEST(TreeDiff, PeerAnswersThatEndTheDiff) {
  auto a = memory_db();
  write_rows(*a, "t", rows(0, 10, "a"));
  const struct {
    const char* name;
    std::function<SyncMessage(uint32_t)> answer;
    std::string error;
  } cases[] = {
      {"another page", [](uint32_t p) { return msg::DigestResponse{{{p + 1, 2, {}, {}}}}; },
       "I/O error: digest response must contain exactly the requested page"},
      {"two digests", [](uint32_t p) { return msg::DigestResponse{{{p, 2, {}, {}}, {p, 2, {}, {}}}}; },
       "I/O error: digest response must contain exactly the requested page"},
      {"peer error", [](uint32_t) { return msg::Error{"peer says no"}; }, "I/O error: peer says no"},
      {"other message", [](uint32_t) { return msg::Done{}; }, "I/O error: expected DigestResponse, got Done"},
      {"branch child twice", [](uint32_t p) { return msg::DigestResponse{{{p, 1, {1}, {9, 9}}}}; },
       "database file is corrupted"},
  };
  for (const auto& c : cases) {
    CollectedTables keep;
    auto ma = map_of(*a, "t", keep);
    ScriptedPeer peer([&](const SyncMessage& m) { return c.answer(m.as<msg::DigestRequest>().pages.at(0)); });
    auto diff = diff_table_with_peer(*ma, peer, 7, Digest28{});
    ASSERT_FALSE(diff) << c.name;
    EXPECT_EQ(diff.error().display(), c.error) << c.name;
  }
}

TEST(TablePageMaps, ServeOnlyWhatWasShown) {
  auto a = memory_db();
  write_rows(*a, "t", rows(0, 2000, "a"));
  CollectedTables keep;
  auto m = map_of(*a, "t", keep);
  auto other = map_of(*a, "t", keep);  // a second view, nothing shown yet
  auto root = build_page_digest(*m, m->root());
  ASSERT_TRUE(root);
  ASSERT_EQ(root->page_type, 1);
  const uint32_t leaf = root->children[0];
  const auto corrupted = storage::StorageError::Kind::DatabaseCorrupted;
  EXPECT_TRUE(build_page_digest(*other, leaf).error().is(corrupted));
  EXPECT_TRUE(read_leaf_entries(*m, leaf).error().is(corrupted)) << "leaf not digested yet";
  ASSERT_TRUE(build_page_digest(*m, leaf));
  EXPECT_TRUE(read_leaf_entries(*m, leaf));
  EXPECT_TRUE(read_leaf_entries(*m, m->root()).error().is(storage::StorageError::Kind::InvalidPageType));

  // A single-leaf table serves its root at once.
  write_rows(*a, "small", rows(0, 3, "s"));
  auto small = map_of(*a, "small", keep);
  EXPECT_EQ(read_leaf_entries(*small, small->root())->entries.size(), 3u);
}

// Pages read ahead come back, in any order and whatever else was queued,
// as a direct read gives them, errors included; each is read once, and a
// map dropped with pages still queued does not wait for them to be taken.
TEST(TablePageMaps, ReadAheadGivesWhatADirectReadGives) {
  auto a = memory_db();
  write_rows(*a, "t", rows(0, 20000, "a"));
  CollectedTables keep, keep_direct;
  auto m = map_of(*a, "t", keep);
  auto direct = map_of(*a, "t", keep_direct);
  auto root = build_page_digest(*m, m->root());
  ASSERT_TRUE(root);
  std::vector<uint32_t> pages = root->children;
  ASSERT_GT(pages.size(), 100u);
  const uint32_t past_the_end = 1u << 30;
  pages.push_back(past_the_end);
  const uint64_t before = m->pages_read();
  m->read_ahead(pages);
  m->read_ahead(std::span(pages).subspan(0, 50));  // queued already: not read again
  EXPECT_EQ(m->pages_read(), before + pages.size());
  for (auto it = pages.rbegin(); it != pages.rend(); ++it) {
    auto ahead = m->read_page(*it);
    auto now = direct->read_page(*it);
    ASSERT_EQ(bool(ahead), bool(now)) << *it;
    if (now) EXPECT_EQ(**ahead, **now) << *it;
    else EXPECT_EQ(ahead.error().display(), now.error().display());
  }
  EXPECT_EQ(m->pages_read(), before + pages.size());
  ASSERT_TRUE(m->read_page(pages[0])) << "taken pages are read again directly";
  EXPECT_EQ(m->pages_read(), before + pages.size() + 1);

  auto dropped = map_of(*a, "t", keep);
  dropped->read_ahead(pages);
  dropped.reset();
}

// Snapshot pages read a group at a time (their tags side by side where the
// processor has a road for them) come back as one-by-one reads give them:
// a tampered frame inside a group fails alone with the same error, the
// pages around it come back whole, and ids beyond the snapshot fail too.
TEST(SnapshotPages, GroupsGiveWhatOneByOneReadsGive) {
  auto a = memory_db();
  write_rows(*a, "t", rows(0, 20000, "a"));
  txn::TxnManager& mgr = a->manager();
  const uint32_t hwm = mgr.commit_record().high_water_mark;
  ASSERT_GT(hwm, 100u);
  std::mt19937_64 rng(0x5A9E);
  std::vector<uint32_t> tampered;
  for (int k = 0; k < 16; ++k) {
    const auto id = static_cast<uint32_t>(rng() % hwm);
    std::array<uint8_t, storage::kFrameSize> frame;
    ASSERT_TRUE(mgr.io().read_page(storage::frame_offset(id), frame));
    frame[rng() % frame.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    ASSERT_TRUE(mgr.io().write_page(storage::frame_offset(id), frame));
    tampered.push_back(id);
  }
  txn::ReadTxn snapshot = mgr.begin_read();
  size_t failing = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Mostly whole groups, some with a tampered frame among good ones.
    std::vector<uint32_t> ids(1 + rng() % (3 * snapshot_page_group()));
    for (auto& id : ids) {
      const uint64_t pick = rng() % 8;
      id = pick == 0 ? tampered[rng() % tampered.size()] : static_cast<uint32_t>(rng() % (hwm + (pick == 1 ? 8 : 0)));
    }
    std::vector<std::optional<PageRead>> out(ids.size());
    read_snapshot_pages(snapshot, ids, out);
    for (size_t i = 0; i < ids.size(); ++i) {
      auto direct = snapshot.read_page_uncached(ids[i]);
      ASSERT_TRUE(out[i].has_value()) << ids[i];
      ASSERT_EQ(bool(*out[i]), bool(direct)) << ids[i];
      if (direct) {
        EXPECT_TRUE(std::equal(direct->begin(), direct->end(), (**out[i])->begin())) << ids[i];
      } else {
        ++failing;
        EXPECT_EQ(out[i]->error().display(), direct.error().display()) << ids[i];
      }
    }
  }
  EXPECT_GT(failing, 20u);
}

// The entries of a whole table, gathered with leaves written out on the
// pool where they can be, equal the table's rows in key order as a patch
// carries them; every leaf the pool writes out holds exactly what its cells
// give one by one, and a leaf holding an overflow value is left to them.
TEST(TablePageMaps, LeavesWrittenOnThePoolMatchTheirCells) {
  for (uint64_t seed : {0x5EEDull, 31ull, 32ull}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto a = memory_db();
    TableModel t;
    const uint32_t n = 500 + rng() % 6000;
    for (uint32_t i = 0; i < n; ++i) {
      Bytes k = key_of(static_cast<uint32_t>(rng() % (4 * n)));
      k.resize(k.size() + rng() % 40, static_cast<uint8_t>(i));
      Bytes v(rng() % 50 == 0 ? 1921 + rng() % 4000 : rng() % 120);
      for (auto& x : v) x = static_cast<uint8_t>(rng());
      t[k] = v;
    }
    write_rows(*a, "t", t);
    const TableModel stored = read_table(*a, "t");

    CollectedTables keep;
    auto m = map_of(*a, "t", keep);
    auto all = collect_all_local_entries(*m, m->root());
    ASSERT_TRUE(all) << all.error().display();
    EncodedDiff expected;
    for (const auto& [k, v] : stored) expected.add(k, EntryKind::Put, v);
    EXPECT_EQ(std::move(*all).into_patch(9), std::move(expected).into_patch(9));

    CollectedTables keep_leaves;
    auto walk = map_of(*a, "t", keep_leaves);
    std::vector<uint32_t> stack{walk->root()};
    size_t written = 0, left = 0;
    while (!stack.empty()) {
      auto v = visit_page(*walk, stack.back());
      stack.pop_back();
      ASSERT_TRUE(v);
      if (!v->digest.children.empty()) {
        stack.insert(stack.end(), v->digest.children.begin(), v->digest.children.end());
        continue;
      }
      const auto encoded = encode_clean_leaf(storage::BodyView(*v->body));
      auto cells = leaf_entries(*walk, std::move(*v));
      ASSERT_TRUE(cells);
      const bool chained = std::ranges::any_of(cells->entries, [](const LeafEntry& e) { return e.value_type == 1; });
      ASSERT_EQ(encoded.has_value(), !chained);
      if (!encoded) {
        ++left;
        continue;
      }
      ++written;
      EncodedDiff one, other;
      uint64_t size_one = 0, size_other = 0;
      ASSERT_TRUE(append_diff_entries(one, cells->entries, size_one));
      ASSERT_TRUE(append_encoded_leaf(other, *encoded, size_other));
      EXPECT_EQ(size_one, size_other);
      EXPECT_EQ(std::move(one).into_patch(1), std::move(other).into_patch(1));
    }
    EXPECT_GT(written, 0u);
    EXPECT_GT(left, 0u);
  }
}

// The entries of a leaf as its cells read through `leaf_node::read_cell`
// give them, under the rules of `encode_clean_leaf`: the road the walk
// takes for a leaf the pool did not write out.
std::optional<Bytes> entries_through_read_cell(storage::BodyView b) {
  Bytes out;
  const uint16_t n = storage::page::cell_count(b);
  for (uint16_t i = 0; i < n; ++i) {
    const storage::LeafCell c = storage::leaf_node::read_cell(b, i);
    const bool tombstone = c.kind == storage::ValueKind::Tombstone;
    if (c.kind == storage::ValueKind::Overflow || (tombstone && !c.value.empty())) return std::nullopt;
    if (c.key.size() > kMaxSyncKeySize || c.value.size() > kSyncValueLimit) return std::nullopt;
    uint8_t header[kPlainEntryHeaderSize];
    store_u16(header, static_cast<uint16_t>(c.key.size()));
    store_u32(header + 2, static_cast<uint32_t>(c.value.size()));
    header[6] = static_cast<uint8_t>(tombstone ? EntryKind::Tombstone : EntryKind::Put);
    out.insert(out.end(), header, header + kPlainEntryHeaderSize);
    out.insert(out.end(), c.key.begin(), c.key.end());
    out.insert(out.end(), c.value.begin(), c.value.end());
  }
  return out;
}

// Leaves of every kind of cell, some spoiled after they were written (a
// kind byte, a length running off the body, a cell count past the pointer
// array): a leaf written out gives the bytes its cells give through
// `read_cell`, and a checked leaf whose cells are all plain is always
// written out; any other leaf may be left to the walk, which reads its
// cells through `read_cell`.
TEST(TablePageMaps, LeafWrittenOutAsItsCellsReadGiveIt) {
  std::mt19937_64 rng(23);
  size_t written = 0, left = 0;
  for (int round = 0; round < 4000; ++round) {
    storage::Page page = storage::Page::create(1, storage::PageType::Leaf, 1);
    for (uint64_t id = 0;; ++id) {
      Bytes key(8 + rng() % 24);
      store_be64(key.data(), id);
      for (size_t i = 8; i < key.size(); ++i) key[i] = static_cast<uint8_t>(rng());
      const uint64_t pick = rng() % 20;
      auto kind = pick == 0 ? storage::ValueKind::Overflow
                            : (pick < 4 ? storage::ValueKind::Tombstone : storage::ValueKind::Inline);
      Bytes value(kind == storage::ValueKind::Overflow ? 8 : (pick == 1 ? 3 : (pick < 4 ? 0 : rng() % 200)));
      for (auto& x : value) x = static_cast<uint8_t>(rng() | 1);
      if (round % 3 != 0 && kind != storage::ValueKind::Inline) kind = storage::ValueKind::Inline;
      if (!storage::leaf_node::insert_append_direct(page.bytes(), key, kind, value) || rng() % 400 == 0) break;
    }
    storage::BodyMut b = page.bytes();
    const uint16_t n = storage::page::cell_count(b);
    if (n > 0 && rng() % 3 == 0) {
      const size_t cell = storage::page::cell_offset(b, rng() % n);
      // Lengths that end the key or value just inside the body, at its
      // end or past it.
      const size_t near_end = rng() % 3;
      const size_t kind_at = cell + 6 + load_u16(&b[cell]);
      switch (rng() % 6) {
        case 0: b[kind_at] = static_cast<uint8_t>(rng()); break;
        case 1: store_u16(&b[cell], static_cast<uint16_t>(rng())); break;
        case 2: store_u16(&b[cell], static_cast<uint16_t>(storage::kPageBodySize - cell - 7 + near_end)); break;
        case 3: store_u32(&b[cell + 2], static_cast<uint32_t>(rng() % 20000)); break;
        case 4: store_u32(&b[cell + 2], static_cast<uint32_t>(storage::kPageBodySize - kind_at - 2 + near_end)); break;
        default: storage::page::set_cell_count(b, static_cast<uint16_t>(n + 1 + rng() % 5000)); break;
      }
    }
    const storage::BodyView view = page.bytes();
    const std::optional<EncodedLeaf> encoded = encode_clean_leaf(view);
    const std::optional<Bytes> expected = entries_through_read_cell(view);
    if (encoded) {
      ++written;
      ASSERT_TRUE(expected) << "round " << round;
      EXPECT_EQ(Bytes(encoded->bytes.begin(), encoded->bytes.end()), *expected) << "round " << round;
      EXPECT_EQ(encoded->count, storage::page::cell_count(view));
      EXPECT_EQ(encoded->counted_size, 20 * encoded->count + expected->size());
    } else {
      ++left;
      const bool checked = !storage::check_leaf(view, nullptr).has_value();
      EXPECT_FALSE(checked && expected) << "round " << round << ": a checked leaf of plain cells was not written out";
    }
  }
  EXPECT_GT(written, 1000u);
  EXPECT_GT(left, 300u);
}

TEST(TablePageMaps, CollectionAndDiffLimits) {
  auto empty = memory_db();
  auto none = collect_table_page_map(empty->manager());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->maps.empty());

  const Bytes one{1}, two{2};
  EncodedDiff diff;
  uint64_t size = 0;
  std::vector<LeafEntry> batch(1000000, LeafEntry{one, {}, 0});
  ASSERT_TRUE(append_diff_entries(diff, batch, size));
  EXPECT_EQ(size, 28000000u);
  EXPECT_EQ(append_diff_entries(diff, {LeafEntry{two, {}, 0}}, size).error().display(),
            "sync error: diff has more than 1000000 entries; sync limit is 1000000");

  const Bytes long_key(2049, 1), long_value(67106767, 0), ten(10, 0);
  const struct {
    const char* name;
    LeafEntry entry;
    uint64_t running;
    std::string error;
  } cases[] = {
      {"tombstone with bytes", {one, one, 2}, 0, "database file is corrupted"},
      {"value type 3", {one, {}, 3}, 0, "database file is corrupted"},
      {"key 2049", {long_key, {}, 0}, 0, "key too large: 2049 bytes (max 2048)"},
      {"value over the sync limit", {one, long_value, 1}, 0,
       "sync error: value is 67106767 bytes, sync limit is 67106766; streaming sync is required"},
      {"size past the limit", {one, ten, 0}, 67108841 - 37,
       "sync error: diff is 67108842 bytes, sync payload limit is 67108841"},
  };
  for (const auto& c : cases) {
    EncodedDiff d;
    uint64_t running = c.running;
    auto r = append_diff_entries(d, {c.entry}, running);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.error) << c.name;
    EXPECT_TRUE(d.empty()) << c.name;
  }
  EncodedDiff d;
  uint64_t at_limit = 67108841 - 38;
  EXPECT_TRUE(append_diff_entries(d, {LeafEntry{one, ten, 0}}, at_limit));

  // A leaf written on the pool meets the same two limits with the same texts.
  EncodedLeaf leaf;
  leaf.bytes = {1, 0, 10, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  leaf.count = 1;
  leaf.counted_size = 38;
  uint64_t past = 67108841 - 37;
  EncodedDiff e;
  EXPECT_EQ(append_encoded_leaf(e, leaf, past).error().display(),
            "sync error: diff is 67108842 bytes, sync payload limit is 67108841");
  EXPECT_TRUE(e.empty());
  EXPECT_EQ(append_encoded_leaf(diff, leaf, size).error().display(),
            "sync error: diff has more than 1000000 entries; sync limit is 1000000");
  uint64_t fits = 67108841 - 38;
  ASSERT_TRUE(append_encoded_leaf(e, leaf, fits));
  EXPECT_EQ(std::move(e).into_patch(3), std::move(d).into_patch(3));
}

// A diff's entries become a plain patch byte for byte as `SyncPatch::encode`
// writes it: inline and overflow values as puts, deleted keys as
// tombstones, in order.
TEST(TablePageMaps, DiffEntriesBecomeAPlainPatch) {
  const Bytes a = bytes("a"), b = bytes("b"), c = bytes("c"), one = bytes("1"), big(3000, 'v');
  EncodedDiff diff;
  uint64_t size = 0;
  ASSERT_TRUE(append_diff_entries(diff, {{a, one, 0}, {b, big, 1}}, size));
  ASSERT_TRUE(append_diff_entries(diff, {{c, {}, 2}}, size));
  const SyncPatch expected{{{std::nullopt, a, one, EntryKind::Put},
                            {std::nullopt, b, big, EntryKind::Put},
                            {std::nullopt, c, {}, EntryKind::Tombstone}},
                           7,
                           false};
  EXPECT_EQ(std::move(diff).into_patch(7), *expected.encode(expected.encoded_length()));
  const SyncPatch empty{{}, 7, false};
  EXPECT_EQ(EncodedDiff().into_patch(7), *empty.encode(18));
}

TEST(TableLists, ValidationAndOrder) {
  const struct {
    const char* name;
    std::vector<TableInfo> list;
    std::optional<std::string> refusal;
  } cases[] = {
      {"empty name", {{"", 1, {}}}, "invalid advertised table name length 0"},
      {"long name", {{std::string(2049, 'a'), 1, {}}}, "invalid advertised table name length 2049"},
      {"one underscore", {{"_a", 1, {}}}, std::nullopt},
      {"single underscore", {{"_", 1, {}}}, std::nullopt},
      {"two underscores", {{"__a", 1, {}}}, "all-table sync does not support reserved table '__a'"},
      {"reserved, invalid UTF-8", {{"__\xFF", 1, {}}}, "all-table sync does not support reserved table '__\xEF\xBF\xBD'"},
      {"twice", {{"a", 1, {}}, {"a", 2, {}}}, "table 'a' was advertised more than once"},
      {"no root", {{"a", 0xFFFFFFFF, {}}}, "table 'a' advertised an invalid root page"},
      {"shared root", {{"a", 5, {}}, {"b", 5, {}}}, "root page 5 was advertised for more than one table"},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_table_list(c.list), c.refusal) << c.name;

  std::vector<TableInfo> names{{"ab", 1, {}}, {"\xC3", 2, {}}, {"a", 3, {}}, {"B", 4, {}}, {"a\x7F", 5, {}}};
  sort_tables_by_name(names);
  std::vector<std::string> order;
  for (auto& t : names) order.push_back(t.name);
  EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "ab", "a\x7F", "\xC3"}));
  EXPECT_EQ(find_reserved_table_name({"a", "_", "__x", "__y"}), "__x");
  EXPECT_EQ(find_reserved_table_name({"a", "_"}), std::nullopt);
}

}  // namespace
}  // namespace dz::sync
