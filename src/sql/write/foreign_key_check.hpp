// The foreign-key check of a row a statement wrote: every non-NULL key must
// name an existing parent row, now or, for a key declared DEFERRABLE
// INITIALLY DEFERRED, at COMMIT.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "sql/schema/schema.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {

// One foreign key of `child` for the full row `row`, whose stored key is
// `row_key`. Passes when a key column is NULL; records a check for COMMIT
// when the key is deferred; passes a row that references its own key;
// otherwise probes the parent. `scratch` holds the probe key.
Result<void, SqlError> check_foreign_keys(txn::WriteTxn& txn, const Schema& schema, const TableSchema& child,
                                          const ForeignKeyConstraint& fk, std::span<const Value> row,
                                          std::span<const uint8_t> row_key, std::vector<uint8_t>& scratch);

// Probes the parent of a foreign key at once: ForeignKeyViolation naming the
// constraint (or the parent table) when no parent row holds the key.
Result<void, SqlError> check_fk_row(txn::WriteTxn& txn, const Schema& schema, const TableSchema& child,
                                    const ForeignKeyConstraint& fk, std::span<const Value> row,
                                    std::vector<uint8_t>& scratch);

}  // namespace dz::sql
