// What a write transaction remembers of the tables it changed: tables whose
// rows were appended (with the lowest row id appended, so a commit can
// publish the new rows to readers as one tail), tables whose rows UPDATEs
// changed in place (with the columns they may have changed, so a commit can
// keep cached indexes that read none of them) and tables written in any
// other way. A table written in any other way is in neither of the first
// two records.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sql/schema/schema.hpp"
#include "sql/types/sql_error.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {

// Records the table (ASCII lower-cased) as written other than by appending.
void note_table_written(const Schema& schema, std::string_view table);

// Records the columns an UPDATE of `table` may change: the SET columns and
// every generated column. An UPDATE whose rows may change otherwise (a BEFORE
// UPDATE trigger may rewrite the new row; a SET of a key column moves the
// row, a delete and an insert) records the table as written instead.
void note_table_updated(const Schema& schema, const TableSchema& table, std::span<const std::string> set_columns);

// Records an appended row id: for a table not yet written, keeps the lowest
// id appended by the transaction.
void note_table_appended(const Schema& schema, std::string_view table, int64_t row_id);

// Removes the table's persisted ANN segment, which no longer matches its
// rows once they change.
Result<void, SqlError> drop_persisted_ann_segment(txn::WriteTxn& txn, std::string_view table);

}  // namespace dz::sql
