// The writes of a plain patch, entry by entry in patch order: runs of puts
// go to the transaction together, between the deletions. A patch read whole
// and a patch read while it arrives go through the same calls, so they
// leave the same pages behind.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "storage/error.hpp"
#include "sync/patch/patch_view.hpp"
#include "sync/protocol/sync_error.hpp"
#include "txn/write_txn.hpp"

namespace dz::sync {

class PlainPatchWriter {
 public:
  // Requires: `table` exists in `txn`.
  PlainPatchWriter(txn::WriteTxn& txn, std::string_view table);

  // Writes or queues one entry; a queued put's key and value must stay
  // where they are until `finish` or a later `add` wrote it. On an error
  // the transaction may hold part of the patch: the caller drops it.
  Result<void, StorageError> add(const PatchEntryView& e);
  // Writes the queued puts; answers the entries written.
  Result<uint64_t, StorageError> finish();

 private:
  Result<void, StorageError> store_puts();

  txn::WriteTxn& txn_;
  std::string_view table_;
  std::vector<txn::KvView> puts_;
  uint64_t applied_ = 0;
};

}  // namespace dz::sync
