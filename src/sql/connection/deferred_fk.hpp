// Foreign keys declared DEFERRABLE INITIALLY DEFERRED are checked when the
// transaction commits: the row writers record one check per written child
// row in the write transaction (child table, child row key, child columns,
// parent table in the record's first text, parent columns), and every
// commit path that can carry written rows runs them right before it
// commits. A record is checked against the state at commit: a child row
// deleted since, or a constraint dropped or changed since, is skipped.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sql/schema/schema.hpp"
#include "sql/types/sql_error.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {

// Takes every recorded check out of the transaction and verifies them in
// order; the first violation is the error (the rest are discarded).
Result<void, SqlError> check_deferred_foreign_keys(txn::WriteTxn& txn, const Schema& schema);

// What ALTER TABLE renamed: a table (column empty) or a column of `table`.
struct FkRename {
  std::string table;    // the name before the rename
  std::string column;   // empty for a table rename
  std::string new_name;
};

// Appends again, under the new names, every recorded check that names the
// renamed table or column (as child or as parent), so that a rename inside
// the transaction does not let an orphan child commit.
void restage_deferred_fk_checks(txn::WriteTxn& txn, const FkRename& rename);

}  // namespace dz::sql
