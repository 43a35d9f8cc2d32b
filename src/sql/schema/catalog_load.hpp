// The catalog trees as the load sees them: their states and their creation.
#pragma once

#include "base/result.hpp"
#include "sql/schema/schema.hpp"

namespace dz::sql {

// Creates each missing catalog tree, in catalog order; all four states.
Result<CatalogStates, SqlError> ensure_catalog_trees(CatalogWriteTxn& txn);
// The four states as the snapshot sees them; the cancel flag is checked
// before each tree and after the last.
Result<CatalogStates, SqlError> read_catalog_state(CatalogSnapshot& snapshot);

// Makes the Schema current for the write transaction's catalog after DDL
// stored new records (the states, `Current`, the validated generation).
Result<void, SqlError> mark_catalog_current(Schema& schema, CatalogWriteTxn& txn);

// Builds the backing indexes the Schema's notes ask for (constraint_indexes.cpp).
Result<ConstraintIndexOutcome, SqlError> resolve_constraint_indexes(CatalogWriteTxn& txn, Schema& schema);

}  // namespace dz::sql
