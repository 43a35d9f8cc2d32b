// The compiled join: one stored table followed by joined stored tables, in
// the statement's planned join form (`select/join_form`). Each run reads
// the driving table under the WHERE conjuncts on its own columns that
// cannot fail when no join could add rows to it (one key lookup when they
// fix its primary key, else the path they bound, its rows in key order),
// joins left to right and hands the rows to the general SELECT pipeline.
// A joined (inner) table is read only at the columns the statement names:
// by key for the left side's values (a column's, or those a computed key
// such as `u.id = t.id + 1` gives) when its join has a probe road and the
// left side carries few distinct values against the table's size (an index
// nested loop, `join_probe`), else whole, once per snapshot generation, and
// kept with its lookup: an integer key map when the single key is INTEGER,
// else the key table over the ON equalities (several keys, TEXT, REAL or
// mixed kinds). The last join builds only the columns the statement reads
// when its ON condition is key equalities only, so the pipeline sees only
// those values.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/result.hpp"
#include "sql/compiled/plan_extraction.hpp"
#include "sql/eval/column_map.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/schema.hpp"
#include "sql/select/join_entry_counts.hpp"
#include "sql/select/join_execution.hpp"
#include "sql/select/join_group_fold.hpp"
#include "sql/select/join_group_walk.hpp"
#include "sql/select/join_probe.hpp"
#include "sql/types/sql_error.hpp"
#include "txn/read_txn.hpp"

namespace dz::sql {

class RowTemplate;

// A joined table holding more values than this is read again on every run.
inline constexpr uint64_t kJoinCacheMaxValues = 262144;

struct CompiledJoinSource {
  std::shared_ptr<const TableSchema> table;
  std::string qualifier;  // the alias, else the name as written
  SelectStmt read;        // reads the columns the statement names
  // The decode layout of the rows it reads (the columns `read` names and
  // the primary key, the others NULL), built once for the probes' reads and
  // the driving read.
  std::shared_ptr<const RowTemplate> read_row;
};

struct CompiledJoinPlan {
  std::vector<CompiledJoinSource> sources;  // the FROM table, then one per join
  // The statement's joins in their keyed form (`select/join_where_keys`):
  // a comma join with WHERE equalities runs as the INNER join on them.
  std::vector<JoinClause> joins;
  std::vector<JoinKeyPlan> key_plans;       // one per join
  std::vector<std::optional<JoinProbe>> probes;  // one per join: its index nested-loop road, if any
  // One per join without a probe road: the road of its computed key
  // (`u.id = t.id + 1`), probed for the values computed from the left rows.
  std::vector<std::optional<ComputedJoinProbe>> computed_probes;
  std::vector<size_t> left_widths;          // combined width before each join
  // One per join: the conditions that cannot fail and read only its table
  // (`item_filter`), whose primary-key bounds bound its probe's walk.
  std::vector<std::optional<Expr>> own_filters;
  std::vector<ColumnDef> combined;          // "qualifier.column" of every source
  SelectStmt residual;                      // what the pipeline runs over the joined rows
  std::optional<std::vector<KeyOperand>> driving_key;
  // The driving source's `read_row`: for the row the key lookup finds and
  // the rows the driving filter's read decodes through a template.
  std::shared_ptr<const RowTemplate> driving_row;
  // The WHERE conjuncts that cannot fail and read only the driving table,
  // when every join is INNER, LEFT or CROSS: a driving row they reject has
  // no joined row the WHERE keeps, and conditions that can fail are not
  // tested on it. The driving read applies them; `residual` holds the rest
  // of the WHERE.
  std::optional<Expr> driving_filter;
  ColumnMap driving_columns;
  // When every clause reads only columns that resolve to one combined
  // position each (no wildcard): the distinct positions read, the SELECT
  // list's first in list order, and their columns. The last join then
  // builds only these values.
  std::optional<std::vector<size_t>> output_projection;
  std::vector<ColumnDef> projected;
  // The projection split at the last join's left width, worked out once.
  std::optional<JoinProjectionSplit> last_split;
  // The pipeline's source columns' map: the projected ones' when the last
  // join builds only those, else the combined ones'.
  ColumnMap pipeline_map;
  // The output names, when the last join's projected rows are the result
  // as they stand (a SELECT list of the columns read, nothing else to run).
  std::optional<std::vector<std::string>> direct_output;
  // When the last join is INNER or LEFT on one key alone and the pipeline
  // would group its rows with no WHERE left to test: the fold that answers
  // instead, when the key map is an integer one.
  std::optional<JoinGroupFold> group_fold;
  // With the fold reading no inner column and a probe road on the last
  // join: the tree whose entries are counted per left key value instead of
  // reading the inner rows, when the left side's values are few enough to
  // probe for.
  std::optional<JoinEntryCounting> entry_counting;
  // With the fold over a single join whose driving read would walk the
  // whole table: that walk, folding each entry as it is read.
  std::optional<DrivingWalk> driving_walk;
  // The expressions of the written WHERE and ON conditions computed once
  // per run (`$1 + 9`, CAST($1 AS INTEGER)): the plan reads them as
  // constants, so a run where one of them fails is left to the general
  // road, which tests such conditions row by row.
  std::vector<Expr> computed_constants;
};

// Inner row indices per INTEGER key, in table order; NULL keys not entered.
using IntegerKeyMap = IntegerKeyRows;

// One join's inner rows (the whole table, or those probed for a run) and
// their lookup.
struct JoinInner {
  std::vector<Row> rows;
  std::optional<IntegerKeyMap> map;
  // With keys but no integer map: the key table over the rows.
  std::shared_ptr<const JoinHashTable> key_table;
};

// The inner tables read whole under one snapshot generation, kept join by
// join while their values stay within kJoinCacheMaxValues. A run holds its
// own references, so a rebuild never frees rows in use.
struct JoinCacheSlot {
  std::mutex lock;
  std::optional<uint64_t> generation;
  std::vector<std::shared_ptr<const JoinInner>> joins;  // per join; null until read whole
  uint64_t values = 0;                                  // held by `joins`
};

// The combined positions a statement reads, each once: those of the SELECT
// list in list order, then those only other clauses read. None when an item
// is a wildcard or a column reference does not resolve to exactly one
// column (an output alias in ORDER BY, an ambiguous name).
std::optional<std::vector<size_t>> output_projection_positions(const SelectStmt& stmt,
                                                               std::span<const ColumnDef> combined);

// The plan when every FROM item is a stored table and the statement holds
// no subquery; none otherwise. `probes` off: inner tables are always read
// whole.
std::optional<CompiledJoinPlan> build_compiled_join_plan(const Schema& schema, const SelectStmt& stmt,
                                                         bool probes = true);

// Whether a run under the current parameters must be left to the general
// road: one of `computed_constants` fails.
bool compiled_join_declines(const CompiledJoinPlan& plan);

Result<QueryResult, SqlError> execute_compiled_join(txn::ReadTxn& snapshot, const CompiledJoinPlan& plan,
                                                    JoinCacheSlot& slot);

// Tests only: the cache build's cancel polls trip the snapshot's flag at
// the n-th poll from now (0 disarms).
void trip_cancel_at_cache_build_poll_for_testing(uint64_t n);
// One poll of a cache build: the flag's state, after the test trip.
bool cache_build_cancelled(const CancelFlag* cancel);

}  // namespace dz::sql
