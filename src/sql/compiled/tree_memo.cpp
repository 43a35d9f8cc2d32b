#include "sql/compiled/tree_memo.hpp"

#include <optional>

#include "txn/manager.hpp"

namespace dz::sql {

Result<txn::TableDescriptor, storage::StorageError> TreeMemo::resolve(txn::ReadTxn& snapshot, std::string_view tree) {
  if (snapshot.has_overlay() || snapshot.budget() != nullptr) return snapshot.resolve_table(tree);
  if (snapshot.cancel_token().is_cancelled()) return fail(storage::StorageError(storage::StorageErrorKind::Interrupted));
  const uint64_t manager = snapshot.manager().id();
  const uint64_t generation = snapshot.generation();
  {
    std::lock_guard lock(mu_);
    if (manager_id_ == manager) {
      for (Tree& t : trees_) {
        if (t.name != tree) continue;
        if (t.generation == generation) return t.descriptor;
        // Kept at an earlier commit and left alone by every commit since,
        // up to the snapshot's (the newest: the notes answer for no other).
        if (t.generation < generation) {
          const std::optional<uint64_t> since = txn::unchanged_since(snapshot.manager(), t.changes, tree, generation);
          if (since && *since <= t.generation) {
            t.generation = generation;
            return t.descriptor;
          }
        }
        break;
      }
    }
  }
  const txn::TableDescriptor d = DZ_TRY(snapshot.resolve_table_unkept(tree));
  remember(manager, tree, d, generation);
  return d;
}

void TreeMemo::remember(uint64_t manager, std::string_view tree, const txn::TableDescriptor& descriptor,
                        uint64_t generation) {
  std::lock_guard lock(mu_);
  if (manager_id_ != manager) {
    trees_.clear();
    manager_id_ = manager;
  }
  for (Tree& t : trees_) {
    if (t.name != tree) continue;
    // An older snapshot's answer does not replace a newer one.
    if (generation >= t.generation) {
      t.descriptor = descriptor;
      t.generation = generation;
    }
    return;
  }
  trees_.push_back(Tree{std::string(tree), descriptor, generation, {}});
}

Result<std::optional<txn::Bytes>, storage::StorageError> MemoScanSource::get(std::string_view tree, txn::ByteView key) {
  // As `ReadTxn::table_get`: the cancel flag read before and after.
  if (cancelled()) return fail(storage::StorageError(storage::StorageErrorKind::Interrupted));
  const txn::TableDescriptor d = DZ_TRY(resolve(tree));
  auto v = snapshot_.tree_get(d.root_page, key);
  if (v && cancelled()) return fail(storage::StorageError(storage::StorageErrorKind::Interrupted));
  return v;
}

Result<std::optional<txn::ByteView>, storage::StorageError> MemoScanSource::find(std::string_view tree,
                                                                                txn::ByteView key, txn::Bytes& spill) {
  // As `ReadTxn::table_find`: the cancel flag read before and after.
  if (cancelled()) return fail(storage::StorageError(storage::StorageErrorKind::Interrupted));
  const txn::TableDescriptor d = DZ_TRY(resolve(tree));
  auto v = snapshot_.tree_find(d.root_page, key, spill);
  if (v && cancelled()) return fail(storage::StorageError(storage::StorageErrorKind::Interrupted));
  return v;
}

void MemoScanSource::read_ahead(std::string_view tree, std::span<const txn::ByteView> keys) {
  // A tree that does not resolve is left to `get` to report.
  if (auto d = resolve(tree)) snapshot_.read_ahead_points(d->root_page, keys);
}

}  // namespace dz::sql
