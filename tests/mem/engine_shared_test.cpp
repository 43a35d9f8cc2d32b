// The attached-region table: detaching by name with and without the region
// id, replacing on bind, and the operations' detach on region-not-found.
#include <gtest/gtest.h>

#include "mem/engine/engine_shared.hpp"
#include "mem/engine/region_binding.hpp"
#include "mem_fixture.hpp"

namespace dz::mem::testing {
namespace {

using M = EmbeddingMetric;

struct CountingCache : SealedAnnCache {
  explicit CountingCache(int* destroyed) : destroyed(destroyed) {}
  ~CountingCache() override { ++*destroyed; }
  bool indexes_atom(int64_t) const override { return true; }
  int* destroyed;
};

AttachedRegion entry(int64_t id) { return make_attachment(E(4, M::Cosine, "m"), "m", id, 4, M::Cosine, 0, {}); }

TEST(EngineSharedTable, DetachHonoursTheRegionIdAndTakesTheCacheOut) {
  EngineShared shared;
  EXPECT_EQ(shared.bind("a", entry(1)), nullptr);
  int destroyed = 0;
  std::shared_ptr<SealedCacheSlot> slot = shared.lookup("a")->cache_slot;
  slot->cache = std::make_unique<CountingCache>(&destroyed);

  EXPECT_EQ(shared.detach_attached_region("a", 2), nullptr);  // belongs to region 1
  EXPECT_EQ(shared.detach_attached_region("b", std::nullopt), nullptr);
  EXPECT_EQ(shared.attached_count(), 1u);
  std::unique_ptr<DeferredDetach> removed = shared.detach_attached_region("a", 1);
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->region_id, 1);
  EXPECT_EQ(slot->cache, nullptr);  // other holders of the slot see it empty
  EXPECT_EQ(destroyed, 0);          // destroyed with the deferred object only
  removed.reset();
  EXPECT_EQ(destroyed, 1);

  // Binding over an entry hands the old one back, detached.
  shared.bind("a", entry(1));
  std::unique_ptr<DeferredDetach> replaced = shared.bind("a", entry(7));
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ(replaced->region_id, 1);
  EXPECT_EQ(shared.lookup("a")->region_id, 7);
  EXPECT_EQ(shared.lookup("A"), std::nullopt);  // exact bytes
}

// The handle the reads share is the entry bound at the time: a rebind or a
// detach replaces it for later lookups, and a reader holding the old one
// keeps the references it took (as the copy it replaces kept them).
TEST(EngineSharedTable, SharedHandleFollowsTheBoundEntry) {
  EngineShared shared;
  EXPECT_EQ(shared.lookup_shared("a"), nullptr);
  shared.bind("a", entry(1));
  std::shared_ptr<const RegionHandle> first = shared.lookup_shared("a");
  ASSERT_NE(first, nullptr);
  const RegionHandle copy = *shared.lookup("a");
  EXPECT_EQ(first->region_id, copy.region_id);
  EXPECT_EQ(first->atom_table, copy.atom_table);
  EXPECT_EQ(first->atom_table, "memory_atoms_d4_cosine");
  EXPECT_EQ(first->embedder, copy.embedder);
  EXPECT_EQ(first->model_id, copy.model_id);
  EXPECT_EQ(first->cache_slot, copy.cache_slot);
  EXPECT_EQ(first->max_atom_id, copy.max_atom_id);
  EXPECT_EQ(first, shared.lookup_shared("a"));  // built once per bind
  EXPECT_EQ(shared.lookup_shared("A"), nullptr);  // exact bytes

  std::unique_ptr<DeferredDetach> replaced = shared.bind("a", entry(7));
  replaced.reset();
  EXPECT_EQ(shared.lookup_shared("a")->region_id, 7);
  EXPECT_EQ(first->region_id, 1);
  ASSERT_NE(first->embedder, nullptr);
  EXPECT_EQ(first->embedder->dim(), 4u);

  shared.on_region_changed(7).reset();
  EXPECT_EQ(shared.lookup_shared("a"), nullptr);
  shared.bind("a", entry(9));
  shared.detach_attached_region("a", 9).reset();
  EXPECT_EQ(shared.lookup_shared("a"), nullptr);
}

class DeferDetach : public MemTest {};

TEST_F(DeferDetach, OnlyRegionNotFoundOfTheSameRegionIdDetaches) {
  auto e = engine();
  ASSERT_EQ(e->create_region("a", E(4, M::Cosine, "m")).value(), 1);
  {
    EngineLockGuard guard = e->lock_engine();
    e->defer_detach_on_not_found("a", 1, MemoryError::region_not_attached("a"), guard);
    e->defer_detach_on_not_found("a", 2, MemoryError::region_not_found("a"), guard);
  }
  EXPECT_EQ(e->shared()->attached_count(), 1u);
  {
    EngineLockGuard guard = e->lock_engine();
    e->defer_detach_on_not_found("a", 1, MemoryError::region_not_found("a"), guard);
  }
  EXPECT_EQ(e->shared()->attached_count(), 0u);
}

}  // namespace
}  // namespace dz::mem::testing
