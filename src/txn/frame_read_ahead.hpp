// Read-ahead for the whole-file walks (integrity check, backup,
// compaction): the frames a walk is about to visit are read, authenticated
// and decrypted together on the thread pool, and handed out one by one in
// the walk's own order, each with exactly the outcome a direct read gives.
// Only valid while no commit can rewrite a frame (the walks hold the writer
// role).
#pragma once

#include <memory>
#include <span>

#include "base/result.hpp"
#include "txn/dirty_pages.hpp"
#include "txn/types.hpp"

namespace dz::txn {

class TxnManager;

class FrameReadAhead {
 public:
  explicit FrameReadAhead(TxnManager& manager) : manager_(manager) {}

  // Reads these frames together; ids already held are read again.
  void prefetch(std::span<const PageId> ids);
  // The frame of `id` as `TxnManager::read_frame` gives it: the read-ahead
  // outcome once, else a direct read.
  Result<std::shared_ptr<Page>, StorageError> read(PageId id);

 private:
  TxnManager& manager_;
  absl::flat_hash_map<uint32_t, Result<std::shared_ptr<Page>, StorageError>, PageIdHash> ahead_;
};

}  // namespace dz::txn
