// What a forget and an eviction read, counted in the entries the SQL scans
// visit (the transaction manager's scanned-entries counter), not in time:
// a region's maintenance reads that region and the rows that point at its
// atoms, never the whole of a table shared with a large other region.
#include <gtest/gtest.h>

#include "maint_fixture.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/maint/eviction.hpp"
#include "mem/sealed/forget.hpp"

namespace dz::mem::testing {
namespace {

constexpr int64_t kNow = 5000 * kDay;
constexpr size_t kRegionAtoms = 200;
constexpr size_t kOtherAtoms = 3000;

class ReadBoundsTest : public MaintTest {
 protected:
  void SetUp() override {
    MaintTest::SetUp();
    set_clock_for_testing([] { return kNow; });
    for (const char* name : {"small", "large"}) {
      make_region(name, false);
      make_region(std::string(name) + "_enc", true);
    }
    // Each small region: every fifth atom expired, a chain of edges.
    for (const char* name : {"small", "small_enc"}) {
      std::vector<AtomSpec> specs(kRegionAtoms);
      for (size_t i = 0; i < specs.size(); ++i) {
        if (i % 5 == 0) specs[i].expires_at = kNow - kDay;
        specs[i].created_at = kNow - static_cast<int64_t>(i) * 1000;
      }
      ids_[name] = store(name, specs);
      const auto& v = ids_[name];
      for (size_t i = 1; i + 1 < v.size(); i += 2) {
        if (i % 5 == 0 || (i + 1) % 5 == 0) continue;  // no links to expired atoms
        auto linked = link(*engine_, name, v[i], v[i + 1], EdgeKind::Causes, 1, nullptr);
        ASSERT_TRUE(linked) << outcome(linked);
      }
    }
    for (const char* name : {"large", "large_enc"}) {
      for (size_t done = 0; done < kOtherAtoms; done += 1000) store(name, std::vector<AtomSpec>(1000));
    }
  }

  uint64_t scanned() { return db_->manager().scanned_entries(); }

  std::map<std::string, std::vector<int64_t>> ids_;
};

TEST_F(ReadBoundsTest, EvictionReadsItsRegionNotTheSharedTable) {
  // Rows an eviction may visit: the region's index entries twice (counted
  // to choose how to read the region, then read), and each dependant table
  // once (edges here; the others are empty), with room for the catalog.
  // Far below the shared table's size.
  const uint64_t edges = kRegionAtoms;  // more than both small regions have
  const uint64_t bound = 2 * kRegionAtoms + edges + 64;
  for (const std::string region : {"small", "small_enc"}) {
    for (const EvictionPolicy& policy :
         {EvictionPolicy::expired(), EvictionPolicy::stale(kDay), EvictionPolicy::lru(0.5f)}) {
      const uint64_t before = scanned();
      auto evicted = evict(*engine_, region, policy);
      ASSERT_TRUE(evicted) << outcome(evicted);
      EXPECT_LE(scanned() - before, bound) << region << " policy " << static_cast<int>(policy.kind);
    }
  }
}

TEST_F(ReadBoundsTest, AnEvictionAfterRecallsReadsTheAccessRowsByKey) {
  // The access table holds rows of the large region too; checking which of
  // them lost their atoms asks by key.
  auto large = engine_->resolve_region("large");
  ASSERT_TRUE(large) << outcome(large);
  std::vector<int64_t> recalled;
  for (int64_t id = ids_["small"].back() + 1; recalled.size() < 500; ++id) recalled.push_back(id);
  ASSERT_TRUE(engine_->memory_shared()->atom_access.record(large->region_id, recalled, kNow, CancelFlag()));
  const uint64_t before = scanned();
  auto evicted = evict(*engine_, "small", EvictionPolicy::expired());
  ASSERT_TRUE(evicted) << outcome(evicted);
  EXPECT_EQ(*evicted, kRegionAtoms / 5);
  EXPECT_LE(scanned() - before, 2 * kRegionAtoms + kRegionAtoms + recalled.size() + 64);
}

TEST_F(ReadBoundsTest, ForgetReadsOnlyTheRowsPointingAtItsAtoms) {
  for (const std::string region : {"small", "small_enc"}) {
    const auto& v = ids_[region];
    for (const std::vector<int64_t>& ids : {std::vector<int64_t>{v[3]}, std::vector<int64_t>(v.begin() + 10, v.begin() + 60)}) {
      const uint64_t before = scanned();
      auto receipt = forget(*engine_, region, ids, false);
      ASSERT_TRUE(receipt) << outcome(receipt);
      EXPECT_EQ(receipt->rows_deleted, ids.size());
      // The edge table once, the empty dependant tables, the catalog.
      EXPECT_LE(scanned() - before, kRegionAtoms + 64) << region << " " << ids.size();
    }
  }
}

// A forget of one id reads its row once (whether immutable, and its key
// binding when sealed) before the deletion: counted in statements.
TEST_F(ReadBoundsTest, ForgetOfOneIdReadsItsRowOnce) {
  // Plaintext: BEGIN, the read, five deletions, COMMIT. Sealed: the read
  // and the segment's invalidation; the deletions go in one recovery batch.
  const std::map<std::string, uint64_t> bound{{"small", 8}, {"small_enc", 4}};
  for (const auto& [region, most] : bound) {
    const auto& v = ids_[region];
    const uint64_t before = memory_statements_run();
    auto receipt = forget(*engine_, region, std::vector<int64_t>{v[7]}, false);
    ASSERT_TRUE(receipt) << outcome(receipt);
    EXPECT_EQ(receipt->rows_deleted, 1u);
    EXPECT_LE(memory_statements_run() - before, most) << region;
  }
}

}  // namespace
}  // namespace dz::mem::testing
