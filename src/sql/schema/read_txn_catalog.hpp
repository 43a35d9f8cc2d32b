// The catalog's view of a read snapshot of the transaction layer. A catalog
// tree is checked whole (every page reachable once, of a known type, visible
// to the snapshot) before any of its entries reaches the visitor, so a
// damaged tree fails the load without half-reading it.
#pragma once

#include <memory>

#include "sql/schema/catalog_txn.hpp"
#include "txn/read_txn.hpp"

namespace dz::sql {

class ReadTxnCatalog final : public CatalogSnapshot {
 public:
  // `cancel` and `budget` are the ones the statement set on the snapshot.
  explicit ReadTxnCatalog(txn::ReadTxn& txn, CancelFlag cancel = {}, std::shared_ptr<txn::ReadBudget> budget = {})
      : txn_(txn), cancel_(std::move(cancel)), budget_(std::move(budget)) {}

  uint64_t manager_id() const override;
  uint64_t commit_generation() const override { return txn_.generation(); }
  const CancelFlag* cancel_flag() const override { return &cancel_; }
  Result<CatalogTreeState, SqlError> tree_state(std::string_view tree) override;
  Result<void, SqlError> scan_tree(std::string_view tree, const EntryVisitor& visit) override;

 private:
  txn::ReadTxn& txn_;
  CancelFlag cancel_;
  std::shared_ptr<txn::ReadBudget> budget_;
};

}  // namespace dz::sql
