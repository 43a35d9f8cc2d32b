#include "mem/engine/memory_shared.hpp"

#include <cstdlib>

namespace dz::mem {

std::shared_ptr<MemoryShared> MemoryShared::of(core::DatabaseHandle& db) {
  auto shared = db.extensions()->get_or_insert<MemoryShared>(kMemorySharedKey,
                                                             [] { return std::make_shared<MemoryShared>(); });
  // Only this layer writes the key; another type there is a programming error.
  if (!shared) std::abort();
  return shared;
}

}  // namespace dz::mem
