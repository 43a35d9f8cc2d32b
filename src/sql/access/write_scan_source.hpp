// The write transaction as a scan source, so that every access path and
// fused operator written for read snapshots also reads what the
// transaction wrote and not yet committed: its own pages first, committed
// pages of the snapshot it began from otherwise. A transaction marked by an
// earlier failure refuses before anything is read; the transaction's
// cancel flag and read budget apply; visited cells count towards the
// scopes registered on this thread.
#pragma once

#include "sql/access/scan_source.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {

class WriteScanSource final : public ScanSource {
 public:
  explicit WriteScanSource(txn::WriteTxn& txn);

  const CancelFlag* cancel() const override { return &txn_.cancel_token(); }
  Result<txn::TableDescriptor, storage::StorageError> resolve(std::string_view tree) override;
  Result<const storage::Page*, storage::StorageError> page(storage::PageId id,
                                                            std::span<const storage::PageId> pending) override;
  Result<std::optional<txn::Bytes>, storage::StorageError> get(std::string_view tree, txn::ByteView key) override;
  Result<txn::Bytes, storage::StorageError> overflow(storage::PageId first, uint32_t length) override;
  Result<void, storage::StorageError> charge(uint64_t length) override;
  bool has_budget() const override { return txn_.budget() != nullptr; }
  void add_scanned(uint64_t cells) override;

 private:
  txn::WriteTxn& txn_;
  // Always empty: committed pages come from the pool, the transaction's
  // own from its dirty map, looked up before the path is asked.
  txn::SnapshotPageCache no_cached_pages_;
  txn::PageCursorPath pages_;
  storage::PageRef current_;
};

}  // namespace dz::sql
