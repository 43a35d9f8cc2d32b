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
  // `add` of a put, for a reader that knows the entry's kind: one call per
  // row of an arriving patch, kept small enough to be inlined.
  Result<void, StorageError> add_put(std::span<const uint8_t> key, std::span<const uint8_t> value) {
    puts_.emplace_back(key, value);
    if (puts_.size() == kPutRun) return store_puts();
    return {};
  }
  // Writes the queued puts; answers the entries written.
  Result<uint64_t, StorageError> finish();

 private:
  // Puts handed to the transaction at once: enough to spread the table's
  // look-up thin, few enough to keep the list in cache.
  static constexpr size_t kPutRun = 4096;

  Result<void, StorageError> store_puts();

  txn::WriteTxn& txn_;
  std::string_view table_;
  std::vector<txn::KvView> puts_;
  uint64_t applied_ = 0;
};

}  // namespace dz::sync
