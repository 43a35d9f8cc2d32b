// The second half of a batch erasure of atom keys, handed out by
// AtomStore::tombstone_batch to a caller that flushes it while it does other
// work (atom_key_erasure). Once the batch's chosen copies, those that held
// the keys, are tombstones, flushed and read back, no key of the batch can
// come back: a reader takes the copy of the higher generation and the next
// open scrubs a stale sibling. What remains is the siblings' writes and their
// flush, which need only the file, and putting the erased slots back on the
// free stack after them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include "core/store_record.hpp"

namespace dz::core {

struct SiblingTombstones {
  std::filesystem::path path;
  std::vector<std::pair<uint64_t, StoreBlock>> writes;
  std::vector<SlotErasure> erased;
};

}  // namespace dz::core
