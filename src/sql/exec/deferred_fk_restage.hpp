// Deferred foreign-key checks recorded before an ALTER TABLE RENAME name the
// old table or column; the commit would no longer find their constraint and
// skip them. The rename appends each such record again under the new names:
// the old records stay, so a ROLLBACK TO a savepoint taken before the rename
// (which cuts the list back and restores the old names) keeps them valid.
#pragma once

#include <string>

#include "txn/write_txn.hpp"

namespace dz::sql {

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
