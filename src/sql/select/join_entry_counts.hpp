// A grouped join whose fold reads nothing of the inner rows but how many of
// them pair with each left row (COUNT(*), and keys and arguments over left
// columns; `fold_reads_left_only`), over a join with a probe road: per
// distinct left key value, the entries of the tree the probe descends whose
// key begins with that value are counted, and no inner row is read or
// decoded. Under an INTEGER value's prefix the probe column holds that
// integer, so the count is the number of rows the probe road would read for
// the value and pair with each left row holding it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/select/join_group_fold.hpp"
#include "sql/select/join_probe.hpp"
#include "sql/select/tree_prefix_counts.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

// The tree a probe's entries are counted in and how its keys begin.
struct JoinEntryCounting {
  std::string tree;
  bool index = false;
  Collation collation = Collation::Binary;  // of the index's leading key
};

// The counting of `probe`'s tree: the table's own for a key road, the
// probe's index when it holds an entry for every row (not partial) led by
// the probe column.
std::optional<JoinEntryCounting> plan_join_entry_counting(const TableSchema& inner, const JoinProbe& probe);

// What a statement's last join folds and counts.
struct CountedJoin {
  JoinGroupFold fold;
  JoinProbe probe;
  JoinEntryCounting counting;
};

// The counted fold of an aggregate over a join whose WHERE the driving read
// applies whole: `grouped` is the statement without its WHERE, over
// `combined` rows whose inner columns begin at `left_width`; the join of
// `inner` is INNER or LEFT on the one key equality `keys` holds, alone.
std::optional<CountedJoin> plan_counted_join(const SelectStmt& grouped, std::span<const ColumnDef> combined,
                                             size_t left_width, const TableSchema& inner, JoinType type,
                                             const JoinKeyPlan& keys);

// Folds each left row with the count of entries its key value (at
// `left_at`) has, then gives the statement's rows; none when a value does
// not fold. `keys`: the left rows' distinct key values, ascending
// (`left_probe_keys`).
Result<std::optional<QueryResult>, SqlError> fold_counted_join(const JoinEntryCounting& counting,
                                                               const TreePrefixCounts& counts,
                                                               std::span<const int64_t> keys, JoinGroupFolder& folder,
                                                               std::span<const Row> left, size_t left_at,
                                                               const SelectStmt& stmt, const CancelFlag* cancel);

}  // namespace dz::sql
