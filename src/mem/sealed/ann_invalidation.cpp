#include "mem/sealed/ann_invalidation.hpp"

#include "mem/annseg/annseg_record.hpp"

namespace dz::mem {

Result<void, MemoryError> invalidate_sealed_ann_segment(MemoryEngine& engine, sql::Connection& conn,
                                                        const RegionHandle& region, EngineLockGuard& guard) {
  DZ_CHECK(invalidate_sealed_ann_segment(*engine.database(), conn, region.region_id, region.atom_table, guard));
  if (region.cache_slot) guard.defer(region.cache_slot->take());
  return {};
}

}  // namespace dz::mem
