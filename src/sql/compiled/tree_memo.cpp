#include "sql/compiled/tree_memo.hpp"

#include "txn/manager.hpp"

namespace dz::sql {

Result<txn::TableDescriptor, storage::StorageError> TreeMemo::resolve(txn::ReadTxn& snapshot, std::string_view tree) {
  if (snapshot.has_overlay() || snapshot.budget() != nullptr) return snapshot.resolve_table(tree);
  if (snapshot.cancel_token().is_cancelled()) return fail(storage::StorageError(storage::StorageErrorKind::Interrupted));
  const uint64_t manager = snapshot.manager().id();
  const uint64_t generation = snapshot.generation();
  {
    std::lock_guard lock(mu_);
    if (manager_id_ == manager && generation_ == generation) {
      for (const auto& [name, d] : trees_) {
        if (name == tree) return d;
      }
    }
  }
  const txn::TableDescriptor d = DZ_TRY(snapshot.resolve_table(tree));
  std::lock_guard lock(mu_);
  if (manager_id_ != manager || generation_ != generation) {
    trees_.clear();
    manager_id_ = manager;
    generation_ = generation;
  }
  trees_.emplace_back(std::string(tree), d);
  return d;
}

Result<std::optional<txn::Bytes>, storage::StorageError> MemoScanSource::get(std::string_view tree, txn::ByteView key) {
  // As `ReadTxn::table_get`: the cancel flag read before and after.
  if (cancelled()) return fail(storage::StorageError(storage::StorageErrorKind::Interrupted));
  const txn::TableDescriptor d = DZ_TRY(resolve(tree));
  auto v = snapshot_.tree_get(d.root_page, key);
  if (v && cancelled()) return fail(storage::StorageError(storage::StorageErrorKind::Interrupted));
  return v;
}

void MemoScanSource::read_ahead(std::string_view tree, std::span<const txn::ByteView> keys) {
  // A tree that does not resolve is left to `get` to report.
  if (auto d = resolve(tree)) snapshot_.read_ahead_points(d->root_page, keys);
}

}  // namespace dz::sql
