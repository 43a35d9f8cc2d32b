// The slot through which an attached encrypted region keeps its in-memory
// nearest-neighbour index (built by the sealed-region readers). The catalog
// only empties slots: when the region's attachment goes, or when an atom the
// cache indexes was erased. Emptied caches are handed out as owned objects
// so that they are destroyed after the engine lock is released.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>

namespace dz::mem {

class SealedAnnCache {
 public:
  virtual ~SealedAnnCache() = default;
  // Whether the index holds this atom.
  virtual bool indexes_atom(int64_t atom_id) const = 0;
};

struct SealedCacheSlot {
  std::shared_mutex mu;
  std::unique_ptr<SealedAnnCache> cache;  // guarded by mu

  // Requires: mu not held by the caller.
  std::unique_ptr<SealedAnnCache> take() {
    std::unique_lock lock(mu);
    return std::move(cache);
  }
};

}  // namespace dz::mem
