// Atom keys erased for a caller that deletes the keys' rows meanwhile: the
// erasure of DatabaseHandle::tombstone_atom_keys (the same checks, errors,
// erasure epoch and observers) returns once the copies that held the keys
// are tombstones, flushed and read back, when no key of the batch can come
// back; the siblings' writes and their flush, the second of its two, go on
// on a thread of their own until `finish`, so that they overlap the rows'
// deletion. A key's rows may be deleted durably only after this returns; the
// keys are reported erased only after `finish` succeeded.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "core/database.hpp"

namespace dz::core {

class SiblingTombstoneFlush {
 public:
  SiblingTombstoneFlush();
  SiblingTombstoneFlush(SiblingTombstoneFlush&&) noexcept;
  SiblingTombstoneFlush& operator=(SiblingTombstoneFlush&&) noexcept;
  // Finishes a flush not finished, its outcome unheard.
  ~SiblingTombstoneFlush();
  // Waits for the siblings' flush, then puts the erased slots back on the
  // free stack (a failed flush leaves them off it until the next open).
  // Nothing to wait for after a batch that erased nothing, or a second time.
  Result<void, StorageError> finish();

 private:
  friend struct KeysErasedFirst;
  struct Flush;
  std::unique_ptr<Flush> flush_;
};

struct KeysErasedFirst {
  std::vector<SlotErasure> erased;  // tombstone_atom_keys's answer
  SiblingTombstoneFlush siblings;

  // Requires: engine lock held (the caller's deferred list in `ctx`).
  static Result<KeysErasedFirst, StorageError> erase(DatabaseHandle& db, CallerContext& ctx,
                                                     std::span<const KeyBinding> bindings);
};

}  // namespace dz::core
