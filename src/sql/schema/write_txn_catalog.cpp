#include "sql/schema/write_txn_catalog.hpp"

#include "txn/write_visit.hpp"

namespace dz::sql {

Result<CatalogTreeState, SqlError> WriteTxnCatalog::ensure_table(std::string_view tree) {
  auto state = DZ_TRY(txn_.ensure_table(tree));
  if (!state) {
    DZ_CHECK(txn_.create_table(tree));
    state = DZ_TRY(txn_.ensure_table(tree));
    if (!state) return fail(SqlError(storage::StorageError::table_not_found(std::string(tree))));
  }
  return CatalogTreeState{true, state->first, state->second};
}

Result<void, SqlError> WriteTxnCatalog::create_table(std::string_view tree) {
  DZ_CHECK(txn_.create_table(tree));
  return {};
}

Result<bool, SqlError> WriteTxnCatalog::table_insert(std::string_view tree, std::span<const uint8_t> key,
                                                     std::span<const uint8_t> value, bool) {
  const uint8_t fresh = DZ_TRY(txn_.table_insert(tree, key, value));
  return fresh == 1;
}

Result<void, SqlError> WriteTxnCatalog::table_get_with(std::string_view tree, const EntryVisitor& visit) {
  return txn_.table_for_each<SqlError>(tree, [&](txn::ByteView key, txn::ByteView value) { return visit(key, value); });
}

Result<void, SqlError> WriteTxnCatalog::table_scan_from(std::string_view tree, ByteSpan start,
                                                        const ScanVisitor& visit) {
  return txn_.table_scan_from<SqlError>(tree, start,
                                        [&](txn::ByteView key, txn::ByteView value) { return visit(key, value); });
}

Result<CatalogWriteTxn::SavepointId, SqlError> WriteTxnCatalog::savepoint() {
  txn::Savepoint s = DZ_TRY(txn_.savepoint());
  const SavepointId id = next_savepoint_++;
  savepoints_.emplace(id, std::move(s));
  return id;
}

Result<void, SqlError> WriteTxnCatalog::rollback_to_savepoint(SavepointId id) {
  auto it = savepoints_.find(id);
  if (it == savepoints_.end()) return fail(SqlError::savepoint_not_found(std::to_string(id)));
  txn::Savepoint s = std::move(it->second);
  savepoints_.erase(it);
  DZ_CHECK(txn_.rollback_to_savepoint(std::move(s)));
  return {};
}

void WriteTxnCatalog::release_savepoint(SavepointId id) { savepoints_.erase(id); }

}  // namespace dz::sql
