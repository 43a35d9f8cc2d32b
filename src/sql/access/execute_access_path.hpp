// Running an access path: the rows of one table that satisfy the WHERE,
// read through a transaction with pushed-down filters, late decoding, the
// read budget, cancellation and read accounting. Each path kind has its own
// loop (full_scan.cpp, key_scans.cpp, index_scan.cpp, inverted_scan.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "sql/access/access_path.hpp"
#include "sql/access/scan_predicate.hpp"
#include "sql/access/scan_source.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

struct AccessRows {
  std::vector<Row> rows;  // each as wide as the table
  bool where_applied = false;  // true: the rows already satisfy the WHERE
  // Rows the read reached before `rows` and left out unread (KeyWalk's
  // `pass_over`): they count towards the limit.
  uint64_t passed_over = 0;
};

// The order a path's rows come in: its tree's key order, or the reverse
// (not for inverted paths, whose rows come in posting order).
enum class KeyDirection : uint8_t { Forward, Backward };

// How an ordered read walks its path's tree.
struct KeyWalk {
  // A direction alone is a walk that needs no runs turned.
  KeyWalk(KeyDirection d = KeyDirection::Forward, size_t tied = 0)  // NOLINT: implicit on purpose
      : direction(d), tied_columns(tied) {}
  KeyDirection direction;
  // Backward over an index or a key prefix: entries that agree on this many
  // leading key columns tie under the ORDER BY, and each run of them comes in
  // forward key order, as a stable sort of the forward read keeps them.
  // 0: no two entries tie.
  size_t tied_columns;
  // The first rows in the walk's order that the caller drops (an OFFSET):
  // an index walk whose every entry yields a row its read keeps, untested
  // and decoded from stored cells alone, counts them off its entries
  // without reading them; other reads return them.
  uint64_t pass_over = 0;
};

// `where`: the table's WHERE or null. `limit`: stop once this many rows are
// produced, where the path kind honours it (0 reads nothing). `planned`:
// decode through an IndexDecodePlan built for this WHERE. Any error drops
// the rows; the visited cells are still counted.
Result<AccessRows, SqlError> execute_access_path(ScanSource& source, const TableSchema& table, const Expr* where,
                                                 std::optional<uint64_t> limit, const AccessPath& path,
                                                 const PlannedDecode* planned, KeyWalk walk = {});
// The same without the check that every column the WHERE names resolves,
// for a caller that made it once for the WHERE and the table.
// Requires: `where` is null or `check_where_columns` accepts it for `table`.
Result<AccessRows, SqlError> execute_checked_access_path(ScanSource& source, const TableSchema& table,
                                                         const Expr* where, std::optional<uint64_t> limit,
                                                         const AccessPath& path, const PlannedDecode* planned,
                                                         KeyWalk walk = {});
// WHERE column checks `execute_access_path` made, process-wide, for tests.
uint64_t where_column_checks();

Result<AccessRows, SqlError> execute_access_path(txn::ReadTxn& txn, const TableSchema& table, const Expr* where,
                                                 std::optional<uint64_t> limit, const AccessPath& path,
                                                 const PlannedDecode* planned, KeyWalk walk = {});

// Switches the shortcuts off, to compare them with the plain road: pushed
// filters (full scans use the compiled predicate or plain evaluation),
// compiled predicates (plain evaluation), fused forms (never chosen), reads
// in the tree's key order that an ORDER BY ... LIMIT stops early (the whole
// path read, then sorted).
struct AccessShortcuts {
  bool scan_filters = true;
  bool compiled_predicates = true;
  bool fused_forms = true;
  bool key_order_reads = true;
  bool rows_in_runs = true;  // a large index scan's rows read on the pool
};
void set_access_shortcuts(AccessShortcuts shortcuts);
AccessShortcuts access_shortcuts();

}  // namespace dz::sql
