// The supersedes set kept per state of the edge table must be the set the
// table holds after every commit, rollback and reopen, whatever other kinds
// the table holds; and a new state must cost only the pages that changed,
// not a read of every edge again.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "mem/recall/supersedes_edges.hpp"
#include "mem_fixture.hpp"

namespace dz::mem::testing {
namespace {

using EdgeSet = std::map<int64_t, std::set<int64_t>>;  // destination -> sources

constexpr const char* kKinds[] = {"supersedes", "derived_from", "similar_to", "refines", "supersedes_not"};

class SupersedesEdgesTest : public MemEngineTest {
 protected:
  // The oracle: the committed rows, read by SQL.
  EdgeSet on_disk() {
    EdgeSet out;
    auto c = conn();
    auto r = c->query("SELECT src_id, dst_id FROM memory_edges WHERE kind = 'supersedes'", {});
    EXPECT_TRUE(r) << r.error().display();
    for (const auto& row : r->rows) out[row[1].as_integer()].insert(row[0].as_integer());
    return out;
  }
  // The kept set, checked against the oracle.
  void expect_kept_equals_disk(const EdgeSet& disk) {
    auto kept = supersedes_edges(*db_);
    ASSERT_TRUE(kept) << kept.error().display();
    uint64_t count = 0;
    for (const auto& [dst, sources] : disk) {
      std::span<const int64_t> got = (*kept)->sources_of(dst);
      EXPECT_EQ(std::set<int64_t>(got.begin(), got.end()), sources) << "destination " << dst;
      EXPECT_EQ(got.size(), sources.size()) << "destination " << dst;
      count += sources.size();
    }
    EXPECT_EQ((*kept)->edge_count(), count);
    EXPECT_EQ((*kept)->empty(), disk.empty());
  }
  static std::string insert_sql(int64_t src, int64_t dst, std::string_view kind) {
    return fmt::format("INSERT INTO memory_edges (src_id, dst_id, kind) VALUES ({}, {}, '{}') ON CONFLICT DO NOTHING",
                       src, dst, kind);
  }
};

// Random inserts and deletes of edges of several kinds (one a prefix of
// another), committed or rolled back, on a table grown to several tree
// levels; the kept set is checked after every change and after a reopen.
TEST_F(SupersedesEdgesTest, KeptSetIsTheCommittedSetAfterCommitRollbackAndReopen) {
  std::mt19937 rng(59);
  auto c = conn();
  {
    ASSERT_TRUE(c->execute("BEGIN"));
    for (int i = 0; i < 6000; ++i) {
      ASSERT_TRUE(c->execute(insert_sql(1 + rng() % 3000, 1 + rng() % 3000, kKinds[rng() % 5])));
    }
    ASSERT_TRUE(c->execute("COMMIT"));
  }
  expect_kept_equals_disk(on_disk());
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    const bool keep = rng() % 4 != 0;
    ASSERT_TRUE(c->execute("BEGIN"));
    for (int n = 1 + rng() % 4; n > 0; --n) {
      const int64_t src = 1 + rng() % 3000, dst = 1 + rng() % 3000;
      if (rng() % 3 == 0) {
        ASSERT_TRUE(c->execute(fmt::format("DELETE FROM memory_edges WHERE src_id = {} OR dst_id = {}", src, dst)));
      } else {
        ASSERT_TRUE(c->execute(insert_sql(src, dst, kKinds[rng() % 5])));
      }
    }
    // Uncommitted rows are no part of the set.
    if (round % 3 == 0) expect_kept_equals_disk(on_disk());
    ASSERT_TRUE(c->execute(keep ? "COMMIT" : "ROLLBACK"));
    // Some states go unread, so that a page of the last state read may be
    // freed and then written again under its old id before the next read.
    if (round % 3 == 2) expect_kept_equals_disk(on_disk());
  }
  c.reset();
  e_.reset();
  reopen();
  expect_kept_equals_disk(on_disk());
  ASSERT_EQ(run(insert_sql(9001, 9002, "supersedes")), "ok");
  expect_kept_equals_disk(on_disk());
}

// One new edge in a table of 2,000 or of 8,000 edges: the walk decodes
// only the leaves on the changed path (it reads the pages beside that path
// only for their stamps), never every edge again.
TEST_F(SupersedesEdgesTest, NewStateReadsOnlyTheChangedPath) {
  auto c = conn();
  int64_t next = 1;
  auto grow_to = [&](int64_t edges) {
    ASSERT_TRUE(c->execute("BEGIN"));
    for (; next <= edges; ++next) ASSERT_TRUE(c->execute(insert_sql(next, next + 1, kKinds[next % 4])));
    ASSERT_TRUE(c->execute("COMMIT"));
  };
  for (int64_t edges : {2000, 8000}) {
    SCOPED_TRACE(edges);
    grow_to(edges);
    const SupersedesWalkCounts before_full = supersedes_walk_counts();
    ASSERT_TRUE(supersedes_edges(*db_));
    const SupersedesWalkCounts full = supersedes_walk_counts();
    const uint64_t tree_pages = full.pages_read - before_full.pages_read;
    ASSERT_GT(full.leaves_decoded - before_full.leaves_decoded, 8u);
    // An edge in the middle of the key order, then one at the end.
    for (int64_t src : {edges / 2, edges + 10}) {
      ASSERT_TRUE(c->execute(insert_sql(src, 1, "supersedes")));
      const SupersedesWalkCounts before = supersedes_walk_counts();
      auto kept = supersedes_edges(*db_);
      ASSERT_TRUE(kept);
      const SupersedesWalkCounts after = supersedes_walk_counts();
      EXPECT_LE(after.leaves_decoded - before.leaves_decoded, 2u);
      EXPECT_LE(after.pages_read - before.pages_read, tree_pages + 1);
      EXPECT_NE(std::ranges::find((*kept)->sources_of(1), src), (*kept)->sources_of(1).end());
      // The same state again reads nothing.
      ASSERT_TRUE(supersedes_edges(*db_));
      EXPECT_EQ(supersedes_walk_counts().pages_read, after.pages_read);
    }
  }
}

}  // namespace
}  // namespace dz::mem::testing
