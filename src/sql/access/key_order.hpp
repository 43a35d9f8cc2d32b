// Reading a path's rows in the order of its tree when that order is the
// statement's ORDER BY, forward or backward, so that the rows need no sort
// and a LIMIT stops the read after LIMIT + OFFSET rows.
//
// A path's entries come in the order of its tree's key: the primary key for
// the table paths, the index key and then the primary key for an index
// path. Past the columns the path fixes by equality, ORDER BY items that
// name the next key columns in turn, all ascending or all descending, are
// served by that order (backward for descending; on an index or a key
// prefix, descending items may be followed by ascending ones, which each
// run of ties on the descending ones read forward gives): the key bytes of
// the allowed column types order as their values do (BINARY text, NULL
// first).
#pragma once

#include <cstdint>
#include <optional>

#include "base/result.hpp"
#include "sql/access/access_path.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

struct KeyOrderRead {
  std::optional<uint64_t> rows;  // LIMIT + OFFSET; none without a LIMIT
  bool backward = false;
  bool sorted = false;  // the rows come in ORDER BY order (false: no ORDER BY)
  // Entries that agree on this many leading columns of the path's key tie
  // under the ORDER BY (the columns it fixes and the ones it orders by);
  // 0 when no two entries tie. A backward read walks each run of them
  // forward, so that ties come in the path's key order as a sort keeps them.
  size_t tied_columns = 0;
};

// Whether a column's key bytes order as the sort orders its values: BINARY
// collation and a type whose encoding keeps the value order. REAL is left
// out: its key order puts -0 before 0 and splits NaNs by their sign bit.
bool key_order_is_sort_order(const ColumnDef& column);
// Whether the column's type gives equal values one key encoding, ordered
// as the values are (collation aside).
bool key_type_encodes_values_in_order(const ColumnDef& column);

// Nothing when the statement groups, aggregates, is DISTINCT, has window
// functions, or orders by something the path's key order does not give
// (also without a LIMIT when only a backward read would serve, and for a
// backward read when entries can tie of a path other than an index or a
// key prefix, the walks that read each run of ties forward).
std::optional<KeyOrderRead> plan_key_order_read(const SelectStmt& select, const TableSchema& table,
                                                const AccessPath& path);

// The two halves of that choice, for callers that keep the first: the order
// the path's key gives (`rows` unset), which depends on the values only
// through the path's kind, its index and how many key columns it fixes;
// and LIMIT + OFFSET (clamped at 0, none without a LIMIT), evaluated under
// the run's parameters.
std::optional<KeyOrderRead> plan_key_order(const SelectStmt& select, const TableSchema& table, const AccessPath& path);

// The walk of a whole B-tree index whose key order, forward or backward,
// is the ORDER BY of a statement that keeps LIMIT rows of a whole read
// (`path` a full scan; a WHERE, whose test on a row cannot fail, is tested
// on each row the walk reaches): the walk stops after LIMIT + OFFSET rows
// pass, where a sort reads every row.
// Only where the ORDER BY names every column of the index, so that rows of
// equal ORDER BY values come in primary-key order as the sort of a whole
// read keeps them. None otherwise.
std::optional<path::IndexScan> ordering_index_path(const SelectStmt& select, const TableSchema& table,
                                                   const AccessPath& path);
Result<std::optional<uint64_t>, SqlError> key_order_row_budget(const SelectStmt& select);
// The OFFSET under the run's parameters, clamped at 0 (0 without one), for
// a walk to pass over. Requires: key_order_row_budget succeeded for `select`.
uint64_t key_order_offset(const SelectStmt& select);

}  // namespace dz::sql
