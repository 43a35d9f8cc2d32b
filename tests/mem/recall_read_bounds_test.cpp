// What a plaintext recall reads, counted in the row bytes the SQL engine
// charges to a read budget and in the entries its scans visit, not in time:
// the candidate pool's rows, never the whole atom table, and the edge table
// only while it holds "supersedes" edges. A table three times the pool
// shows the difference between the nearest-neighbour road and a scan of
// every row. A recall right after a remember reads the remembered rows,
// not its pool again.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "mem/atoms/atom_operations.hpp"
#include "mem/recall/candidates.hpp"
#include "recall_fixture.hpp"
#include "sql/access/ann/ann_topk.hpp"
#include "sql/connection/read_budget.hpp"

namespace dz::mem::testing {
namespace {

constexpr size_t kAtoms = 3 * 4096;
constexpr size_t kBatch = 1024;
// Room beyond the pool: the index's tie widening and the catalog.
constexpr uint64_t kSlackRows = 64;

class RecallReadBoundsTest : public RecallTest {
 protected:
  // Atoms of one shape (kind, a text of fixed length, no payload), so every
  // row costs about the same bytes.
  void fill() {
    std::mt19937_64 bits(59);
    std::normal_distribution<float> normal;
    for (size_t done = 0; done < kAtoms; done += kBatch) {
      std::vector<AtomInput> batch;
      for (size_t i = done; i < done + kBatch; ++i) {
        AtomInput a = atom(fmt::format("atom {:06} river stone", i));
        std::vector<float> v(8);
        for (float& x : v) x = normal(bits);
        a.embedding = std::move(v);
        batch.push_back(std::move(a));
      }
      auto stored = remember_batch(*engine_, "r", batch);
      ASSERT_TRUE(stored) << stored.error().display();
    }
  }

  // Bytes charged to a fresh SQL read budget while `body` runs.
  template <class Body>
  uint64_t charged(Body&& body) {
    auto budget = std::make_shared<txn::ReadBudget>();
    budget->remaining = UINT64_MAX / 2;
    budget->per_value_limit = UINT64_MAX / 2;
    {
      sql::ReadBudgetScope scope(budget);
      body();
    }
    return UINT64_MAX / 2 - budget->remaining.load();
  }

  // Entries the SQL scans visit while `body` runs.
  template <class Body>
  uint64_t scanned(Body&& body) {
    const uint64_t before = db_->manager().scanned_entries();
    body();
    return db_->manager().scanned_entries() - before;
  }
};

TEST_F(RecallReadBoundsTest, RecallReadsItsPoolNotTheTable) {
  fill();
  auto region = engine_->resolve_region("r");
  ASSERT_TRUE(region);
  const uint64_t table_bytes = charged([&] {
    auto all = sql()->query("SELECT * FROM " + region->atom_table, {});
    ASSERT_TRUE(all) << all.error().display();
    ASSERT_EQ(all->rows.size(), kAtoms);
  });
  ASSERT_GT(table_bytes, 0u);
  // The first recall builds the nearest-neighbour index from the table.
  ASSERT_EQ(ids("r", vector_query(vec({1, 0, 0}), 10)).size(), 10u);

  struct Case {
    const char* name;
    RecallQuery query;
  };
  RecallQuery kinds = vector_query(vec({0, 1, 0, 1}), 10);
  kinds.kinds = {"f"};
  const Case cases[] = {
      {"vector", vector_query(vec({0.5f, -1, 2}), 10)},
      {"text and vector", [] {
         RecallQuery q = text_query("river atom", 10);
         q.embedding = vec({-1, 0, 0, 0, 3});
         return q;
       }()},
      {"kinds", kinds},
      {"large k", vector_query(vec({0, 0, 1}), 1500)},
  };
  for (const Case& c : cases) {
    const uint64_t pool = std::min<uint64_t>(recall_pool_size(c.query.k), kAtoms);
    const uint64_t bytes = charged([&] {
      auto hits = run("r", c.query);
      ASSERT_TRUE(hits) << c.name << ": " << hits.error().display();
      ASSERT_EQ(hits->size(), c.query.k) << c.name;
    });
    // Rows of about equal size: bytes over the table's average row.
    EXPECT_LE(bytes * kAtoms, table_bytes * (pool + kSlackRows))
        << c.name << ": read " << bytes << " bytes where the pool of " << pool << " rows holds about "
        << table_bytes * pool / kAtoms;
    EXPECT_GT(bytes, 0u) << c.name;
  }
}

TEST_F(RecallReadBoundsTest, RecallReadsTheEdgeTableOnlyForSupersedesEdges) {
  fill();
  auto region = engine_->resolve_region("r");
  ASSERT_TRUE(region);
  const RecallQuery query = vector_query(vec({1, -1, 0.5f}), 10, RecallWeights{1, 0, 0, 0});
  ASSERT_EQ(ids("r", query).size(), 10u);  // builds the index
  const uint64_t alone = scanned([&] { ASSERT_EQ(ids("r", query).size(), 10u); });

  // Edges of other kinds, one per atom: a warm recall still reads none of
  // them (the first one after the edges were written looks at them once).
  ASSERT_EQ(exec("INSERT INTO memory_edges (src_id, dst_id, kind) SELECT id, id + 1, 'causes' FROM " +
                 region->atom_table + " WHERE id + 1 IN (SELECT id FROM " + region->atom_table + ")"),
            "ok");
  ASSERT_EQ(count("SELECT count(*) FROM memory_edges"), static_cast<int64_t>(kAtoms - 1));
  const std::vector<int64_t> before = ids("r", query);
  ASSERT_EQ(before.size(), 10u);
  const uint64_t warm = scanned([&] { EXPECT_EQ(ids("r", query), before); });
  EXPECT_LE(warm, alone + kSlackRows) << "a warm recall visited " << warm << " entries, " << alone
                                      << " without edges";

  // A "supersedes" edge takes its target out of the pool, the next atom
  // moving up in its place.
  ASSERT_TRUE(link(*engine_, "r", before[5], before[0], EdgeKind::Supersedes, 1, nullptr));
  const std::vector<int64_t> after = ids("r", query);
  std::vector<int64_t> expected(before.begin() + 1, before.end());
  ASSERT_EQ(after.size(), 10u);
  EXPECT_EQ(std::vector<int64_t>(after.begin(), after.end() - 1), expected);
  EXPECT_EQ(std::find(after.begin(), after.end(), before[0]), after.end());
}

// After one remembered atom (or a few), the recall takes every row of its
// pool it read before from the rows the nearest-neighbour road kept, and
// its scans visit no more entries than the same recall with no write
// between, plus the rows remembered since; it answers as that recall does.
TEST_F(RecallReadBoundsTest, ARecallAfterARememberReadsTheRememberedRows) {
  std::mt19937_64 bits(61);
  std::normal_distribution<float> normal;
  auto random_vector = [&] {
    std::vector<float> v(8);
    for (float& x : v) x = normal(bits);
    return v;
  };
  std::vector<AtomInput> batch;
  for (size_t i = 0; i < 1000; ++i) {
    AtomInput a = atom(fmt::format("atom {:06} river stone", i));
    a.embedding = random_vector();
    batch.push_back(std::move(a));
  }
  ASSERT_TRUE(remember_batch(*engine_, "r", batch));
  const RecallQuery query = vector_query(vec({1, -0.5f, 0.25f, 2}), 10);
  // The first recall builds the index and keeps the pool's rows.
  ASSERT_EQ(ids("r", query).size(), 10u);
  uint64_t remembered = 0;
  for (const size_t count : {1, 1, 3, 1}) {
    SCOPED_TRACE(remembered);
    for (size_t i = 0; i < count; ++i) put("r", Spec(fmt::format("fresh {} lantern", remembered + i), random_vector()));
    remembered += count;
    const uint64_t hits_before = sql::ann_hit_rows_read();
    std::vector<int64_t> after_write;
    const uint64_t entries_after_write = scanned([&] { after_write = ids("r", query); });
    EXPECT_EQ(sql::ann_hit_rows_read() - hits_before, 0u);
    std::vector<int64_t> again;
    const uint64_t entries_again = scanned([&] { again = ids("r", query); });
    EXPECT_EQ(after_write, again);
    EXPECT_LE(entries_after_write, entries_again + count);
  }
}

}  // namespace
}  // namespace dz::mem::testing
