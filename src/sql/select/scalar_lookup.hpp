// Scalar subqueries of a SELECT list answered for every outer row from one
// read of their source: an aggregate over one stored table tied to the
// outer row only by `inner column = outer column` keys. The source's rows
// that pass the subquery's own WHERE are grouped by their exact key values
// and each group's aggregate is computed once; an outer row takes the
// value of the one group its keys equal under `=`, the aggregate over no
// rows when none does (COUNT gives 0), and the aggregate over the union of
// the groups when several do (1 and 1.0, NOCASE text). The item then reads
// its value from a column appended to the outer rows.
#pragma once

#include <vector>

#include "base/result.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/select/keyed_entry_counts.hpp"
#include "sql/select/keyed_subquery.hpp"
#include "sql/select/select_context.hpp"
#include "sql/select/source_scope.hpp"
#include "sql/select/subquery_runner.hpp"
#include "sql/select/tree_entry_count.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

struct ScalarLookup {
  size_t item = 0;  // the SELECT item it answers
  std::vector<CorrelationKey> keys;
  std::vector<ColumnDef> columns;  // the inner source's
  SelectStmt rows;                 // reads the inner rows the aggregate folds
  Expr aggregate;                  // the subquery's item
};

// The SELECT items of `stmt` (over the outer table described by `scope`)
// that fit; none for a statement that groups, aggregates or has windows.
std::vector<ScalarLookup> plan_scalar_lookups(const Schema& schema, const CteMap& ctes, const CancelFlag* cancel,
                                              const SelectStmt& stmt, const SourceScope& scope);

// Appends each lookup's value to every row, in the lookups' order. For few
// rows against the inner table (`entries` counts it) only its rows at their
// keys are read; a COUNT(*) tied by its one key and nothing else counts the
// entries of the key's tree instead (`prefix_counts`), reading no row, and
// any other aggregate tied so through a plain index folds the rows of the
// key's entries as the walk over them reads them (entry_row_fold).
Result<void, SqlError> append_scalar_lookup_values(std::span<const ScalarLookup> lookups, const Schema& schema,
                                                   std::vector<Row>& rows, const SubqueryRunner& runner,
                                                   const TreeEntryCount& entries,
                                                   const TreePrefixCounts& prefix_counts, const CancelFlag* cancel);

// Points each lookup's item at the column its value is appended as (rows
// `width` wide before the first), keeping the item's output name.
void point_items_at_lookups(std::span<const ScalarLookup> lookups, SelectStmt& stmt, size_t width);

// The entry probe a lookup is answered by: a COUNT(*) with no condition
// but its one key (see keyed_entry_counts); nothing otherwise.
std::optional<KeyedEntryProbe> entry_probe_of(const ScalarLookup& lookup, const Schema& schema);

}  // namespace dz::sql
