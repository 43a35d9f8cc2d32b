#include "sql/access/scan_source.hpp"

#include "txn/manager.hpp"

namespace dz::sql {

ReadScanSource::ReadScanSource(txn::ReadTxn& txn)
    : txn_(txn),
      pages_(txn.manager(), txn.page_cache(), txn::ReaderBounds{txn.txn_id(), txn.record().high_water_mark}) {}

Result<txn::TableDescriptor, storage::StorageError> ReadScanSource::resolve(std::string_view tree) {
  return txn_.resolve_table(tree);
}

Result<const storage::Page*, storage::StorageError> ReadScanSource::page(storage::PageId id,
                                                                          std::span<const storage::PageId> pending) {
  current_ = DZ_TRY(pages_.fetch_page(id, pending));
  return current_.get();
}

Result<std::optional<txn::ByteView>, storage::StorageError> ScanSource::find(std::string_view tree, txn::ByteView key,
                                                                            txn::Bytes& spill) {
  std::optional<txn::Bytes> value = DZ_TRY(get(tree, key));
  if (!value) return std::optional<txn::ByteView>();
  spill = std::move(*value);
  return std::optional<txn::ByteView>(spill);
}

Result<std::optional<txn::Bytes>, storage::StorageError> ReadScanSource::get(std::string_view tree, txn::ByteView key) {
  return txn_.table_get(tree, key);
}

Result<std::optional<txn::ByteView>, storage::StorageError> ReadScanSource::find(std::string_view tree,
                                                                                txn::ByteView key, txn::Bytes& spill) {
  return txn_.table_find(tree, key, spill);
}

void ReadScanSource::read_ahead(std::string_view tree, std::span<const txn::ByteView> keys) {
  // A tree that does not resolve is left to `get` to report.
  if (auto d = txn_.resolve_table(tree)) txn_.read_ahead_points(d->root_page, keys);
}

Result<txn::Bytes, storage::StorageError> ReadScanSource::overflow(storage::PageId first, uint32_t length) {
  return txn_.read_overflow(first, length);
}

Result<void, storage::StorageError> ReadScanSource::charge(uint64_t length) {
  return txn::charge_budget(txn_.budget(), length);
}

void ReadScanSource::add_scanned(uint64_t cells) {
  txn_.manager().add_scanned_entries(cells);
  for (const auto& cell : txn_.live_scope_cells()) cell->count.fetch_add(cells);
}

}  // namespace dz::sql
