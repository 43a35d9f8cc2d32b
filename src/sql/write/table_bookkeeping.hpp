// What a write transaction remembers of the tables it changed: tables whose
// rows were only appended (with the lowest row id appended, so a commit can
// publish the new rows to readers as one tail) and tables written in any
// other way. A table is in at most one of the two sets.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.hpp"
#include "sql/schema/schema.hpp"
#include "sql/types/sql_error.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {

// Records the table (ASCII lower-cased) as written other than by appending.
void note_table_written(const Schema& schema, std::string_view table);

// Records an appended row id: for a table not yet written, keeps the lowest
// id appended by the transaction.
void note_table_appended(const Schema& schema, std::string_view table, int64_t row_id);

// Removes the table's persisted ANN segment, which no longer matches its
// rows once they change.
Result<void, SqlError> drop_persisted_ann_segment(txn::WriteTxn& txn, std::string_view table);

}  // namespace dz::sql
