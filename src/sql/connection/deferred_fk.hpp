// Foreign keys declared DEFERRABLE INITIALLY DEFERRED are checked when the
// transaction commits: the row writers record one check per written child
// row in the write transaction (child table, child row key, child columns,
// parent table in the record's first text, parent columns), and every
// commit path that can carry written rows runs them right before it
// commits. A record is checked against the state at commit: a child row
// deleted since, or a constraint dropped or changed since, is skipped.
#pragma once

#include "base/result.hpp"
#include "sql/exec/deferred_fk_restage.hpp"
#include "sql/schema/schema.hpp"
#include "sql/types/sql_error.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {

// Takes every recorded check out of the transaction and verifies them in
// order; the first violation is the error (the rest are discarded).
Result<void, SqlError> check_deferred_foreign_keys(txn::WriteTxn& txn, const Schema& schema);

}  // namespace dz::sql
