#include "sql/access/write_scan_source.hpp"

#include "txn/manager.hpp"
#include "txn/scope_cells.hpp"

namespace dz::sql {

WriteScanSource::WriteScanSource(txn::WriteTxn& txn)
    : txn_(txn),
      pages_(txn.manager(), no_cached_pages_, txn::ReaderBounds{txn.base().txn_id, txn.base().high_water_mark},
             &txn.dirty_pages()) {}

Result<txn::TableDescriptor, storage::StorageError> WriteScanSource::resolve(std::string_view tree) {
  // Opening the table goes through the transaction's state gate.
  DZ_TRY(txn_.table_entry_count(tree));
  const txn::TreeMeta* meta = txn_.table_meta(tree);
  if (meta == nullptr) return fail(storage::StorageError::table_not_found(std::string(tree)));
  txn::TableDescriptor d;
  d.entry_count = meta->entry_count;
  d.root_page = meta->root;
  d.depth = meta->depth;
  return d;
}

Result<const storage::Page*, storage::StorageError> WriteScanSource::page(storage::PageId id,
                                                                           std::span<const storage::PageId> pending) {
  const txn::DirtyPageMap& dirty = txn_.dirty_pages();
  if (auto it = dirty.find(id); it != dirty.end()) return it->second.get();
  current_ = DZ_TRY(pages_.fetch_page(id, pending));
  return current_.get();
}

Result<std::optional<txn::Bytes>, storage::StorageError> WriteScanSource::get(std::string_view tree,
                                                                              txn::ByteView key) {
  return txn_.table_get(tree, key);
}

Result<txn::Bytes, storage::StorageError> WriteScanSource::overflow(storage::PageId first, uint32_t length) {
  return txn_.read_overflow_value(first, length);
}

Result<void, storage::StorageError> WriteScanSource::charge(uint64_t length) {
  return txn::charge_budget(txn_.budget(), length);
}

void WriteScanSource::add_scanned(uint64_t cells) {
  txn::TxnManager& manager = txn_.manager();
  manager.add_scanned_entries(cells);
  for (const auto& cell : txn::thread_scope_cells(manager.id())) cell->count.fetch_add(cells);
}

}  // namespace dz::sql
