// Loading the connection's catalog through the transaction layer's
// snapshots and write transaction.
#pragma once

#include "base/result.hpp"
#include "core/database.hpp"
#include "sql/schema/schema.hpp"
#include "sql/types/sql_error.hpp"
#include "txn/read_txn.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {

// Brings `schema` up to date for the snapshot (kept when current).
Result<void, SqlError> load_schema_cached(Schema& schema, core::DatabaseHandle& db, txn::ReadTxn& snapshot,
                                          const CancelFlag& cancel);
// The same for the write transaction; builds missing constraint indexes.
Result<ConstraintIndexOutcome, SqlError> load_schema_for_write(Schema& schema, core::DatabaseHandle& db,
                                                               txn::WriteTxn& txn);
// A Schema loaded from a new snapshot that carries no cancellation token.
Result<Schema, SqlError> reload_schema_fresh(core::DatabaseHandle& db);

}  // namespace dz::sql
