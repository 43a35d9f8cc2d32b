#include "mem/sealed/ann_invalidation.hpp"

namespace dz::mem {

Result<void, MemoryError> invalidate_sealed_ann_segment(MemoryEngine&, sql::Connection&, const RegionHandle& region,
                                                        EngineLockGuard& guard) {
  if (region.cache_slot) guard.defer(region.cache_slot->take());
  return {};
}

}  // namespace dz::mem
