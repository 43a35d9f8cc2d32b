#include "sql/connection/catalog_access.hpp"

#include "sql/schema/read_txn_catalog.hpp"
#include "sql/schema/write_txn_catalog.hpp"

namespace dz::sql {

Result<void, SqlError> load_schema_cached(Schema& schema, core::DatabaseHandle& db, txn::ReadTxn& snapshot,
                                          const CancelFlag& cancel) {
  ReadTxnCatalog catalog(snapshot, cancel);
  return schema.load_cached(db, catalog);
}

Result<ConstraintIndexOutcome, SqlError> load_schema_for_write(Schema& schema, core::DatabaseHandle& db,
                                                               txn::WriteTxn& txn) {
  WriteTxnCatalog catalog(txn, db.manager().id());
  return schema.load(db, catalog);
}

Result<Schema, SqlError> reload_schema_fresh(core::DatabaseHandle& db) {
  txn::ReadTxn snapshot = db.manager().begin_read();
  ReadTxnCatalog catalog(snapshot);
  return Schema::load_from_snapshot(db.extensions(), catalog, snapshot.generation());
}

}  // namespace dz::sql
