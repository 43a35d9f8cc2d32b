// Savepoints: capture the transaction's logical state and switch to a fresh
// stamp, so every page as it stood stays untouched in the dirty-page map
// (later changes go to new copies); a rollback drops the pages allocated
// since and restores the captured state.
#include "txn/manager.hpp"
#include "txn/table_key.hpp"
#include "txn/write_txn.hpp"

namespace dz::txn {

Result<Savepoint, StorageError> WriteTxn::savepoint() {
  uint64_t fresh = DZ_TRY(manager_->draw_txn_id());
  Savepoint s;
  s.main = main_;
  s.catalog = catalog_;
  s.tables = tables_;
  s.opened = opened_;
  // Copy the free stack and next id without the two id lists.
  std::vector<PageId> freed = std::move(alloc_.freed());
  std::vector<PageId> allocated = std::move(alloc_.allocated());
  alloc_.freed().clear();
  alloc_.allocated().clear();
  s.allocator = alloc_;
  alloc_.freed() = std::move(freed);
  alloc_.allocated() = std::move(allocated);
  s.freed_length = alloc_.freed().size();
  s.allocated_length = alloc_.allocated().size();
  s.deferred_checks = deferred_.size();
  s.op_counter = op_counter_;
  s.catalog_changed = catalog_changed_;
  s.state = static_cast<uint8_t>(state_);
  stamp_ = fresh;
  return s;
}

Result<void, StorageError> WriteTxn::rollback_to_savepoint(Savepoint s) {
  auto fresh = manager_->draw_txn_id();
  if (!fresh) {
    if (state_ == State::Healthy) state_ = State::TxnIdExhausted;
    return fail(fresh.error());
  }
  std::vector<PageId> freed = std::move(alloc_.freed());
  std::vector<PageId> allocated = std::move(alloc_.allocated());
  for (size_t i = s.allocated_length; i < allocated.size(); ++i) dirty_.erase(allocated[i]);
  if (freed.size() > s.freed_length) freed.resize(s.freed_length);
  if (allocated.size() > s.allocated_length) allocated.resize(s.allocated_length);
  main_ = std::move(s.main);
  alloc_ = std::move(s.allocator);
  alloc_.freed() = std::move(freed);
  alloc_.allocated() = std::move(allocated);
  tables_ = std::move(s.tables);
  catalog_ = std::move(s.catalog);
  catalog_changed_ = s.catalog_changed;
  opened_ = std::move(s.opened);
  state_ = static_cast<State>(s.state);
  op_counter_ = s.op_counter;
  if (deferred_.size() > s.deferred_checks) deferred_.resize(s.deferred_checks);
  side_map_.clear();
  stamp_ = *fresh;
  return {};
}

const TreeMeta* WriteTxn::table_meta(std::string_view table) const {
  auto it = tables_.find(table_key(table));
  return it == tables_.end() ? nullptr : &it->second;
}

TableOverlay WriteTxn::table_overlay() const {
  TableOverlay overlay;
  // The catalog tree is written back only at commit; until then the
  // transaction's roots live in its table map alone.
  overlay.catalog_root = base_->catalog_root;
  for (const auto& [name, meta] : tables_) {
    TableDescriptor d;
    d.entry_count = meta.entry_count;
    d.root_page = meta.root;
    d.depth = meta.depth;
    overlay.tables.emplace(name, d);
  }
  return overlay;
}

}  // namespace dz::txn
