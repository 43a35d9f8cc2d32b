// A batch's keys written to the atom key store, one (slot, generation) per
// key in order under freshly reserved slots, with the store's flush of them
// still running: the rows that bind them may go in meanwhile, but nothing
// may rely on the keys before finish() confirmed them.
#pragma once

#include <cstdint>
#include <future>
#include <span>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "core/database.hpp"

namespace dz::mem {

class StagedAtomKeys {
 public:
  // Reserves a slot per key (one growth of the store for the whole batch,
  // not one per 256 keys; a failed reservation reserves nothing), writes the
  // keys and starts their flush. On failure every reserved slot is released
  // again. Requires: the atom-store lock not held.
  static Result<StagedAtomKeys, storage::StorageError> stage(
      core::DatabaseHandle& db, std::span<const std::pair<int64_t, storage::WrappedKey>> keys);

  const std::vector<std::pair<uint32_t, uint64_t>>& bindings() const { return bindings_; }

  // Waits for the flush and checks the batch; on failure every reserved
  // slot is released again and the error is the store's. Requires: the
  // atom-store lock not held.
  Result<void, storage::StorageError> finish();

 private:
  explicit StagedAtomKeys(core::DatabaseHandle& db) : db_(&db) {}

  // Requires: the atom-store lock held (`store` is the open store).
  storage::StorageError release_all(core::AtomStore& store, storage::StorageError first) const;

  core::DatabaseHandle* db_;
  std::vector<std::pair<uint32_t, uint64_t>> reserved_;  // (slot, owner)
  std::vector<std::pair<uint32_t, uint64_t>> bindings_;  // (slot, generation)
  std::future<Result<void, storage::StorageError>> flushed_;
};

}  // namespace dz::mem
