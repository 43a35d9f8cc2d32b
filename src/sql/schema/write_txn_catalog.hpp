// The catalog's view of the transaction layer's write transaction.
#pragma once

#include <map>

#include "sql/schema/catalog_txn.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {

class WriteTxnCatalog final : public CatalogWriteTxn {
 public:
  // `manager_id`: the identity of the manager that began `txn`.
  WriteTxnCatalog(txn::WriteTxn& txn, uint64_t manager_id) : txn_(txn), manager_id_(manager_id) {}

  uint64_t manager_id() const override { return manager_id_; }
  // The transaction itself, for the operations the catalog interface lacks.
  txn::WriteTxn& write_txn() { return txn_; }
  const CancelFlag* cancel_flag() const override { return &txn_.cancel_token(); }
  Result<CatalogTreeState, SqlError> ensure_table(std::string_view tree) override;
  Result<void, SqlError> create_table(std::string_view tree) override;
  Result<bool, SqlError> table_insert(std::string_view tree, std::span<const uint8_t> key,
                                      std::span<const uint8_t> value, bool flag) override;
  Result<void, SqlError> table_get_with(std::string_view tree, const EntryVisitor& visit) override;
  Result<void, SqlError> table_scan_from(std::string_view tree, ByteSpan start, const ScanVisitor& visit) override;
  Result<SavepointId, SqlError> savepoint() override;
  Result<void, SqlError> rollback_to_savepoint(SavepointId id) override;
  void release_savepoint(SavepointId id) override;

 private:
  txn::WriteTxn& txn_;
  uint64_t manager_id_;
  std::map<SavepointId, txn::Savepoint> savepoints_;
  SavepointId next_savepoint_ = 1;
};

}  // namespace dz::sql
