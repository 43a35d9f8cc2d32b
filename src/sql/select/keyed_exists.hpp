// [NOT] EXISTS conjuncts of a WHERE clause answered for a whole set of
// outer rows in one pass. The subquery reads one stored table, WITH name or
// view, ties it to the outer row by `inner column = outer column` keys and
// selects only values that cannot fail (constants, columns, `*`) with no
// grouping, aggregate, ordering or limit. Its source is read once, under
// the conditions that read only the inner row; the rows are keyed on the
// inner key columns (reduced to their distinct key tuples when nothing
// else is tested); each outer row then looks its key values up, and, when
// the subquery has conditions that read the outer row otherwise
// (`u.v > t.v`), tests them on the candidates with its own values bound
// in. An outer row with a NULL key finds nothing. The rows kept are those
// for which running the subquery per row makes the conjunct TRUE. When a
// condition of the subquery can raise an error (a `checked` split), an
// outer row for which the keyed road cannot tell what the per-row query
// would raise is left to that query.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/schema.hpp"
#include "sql/select/keyed_entry_counts.hpp"
#include "sql/select/keyed_subquery.hpp"
#include "sql/select/outer_bound_predicate.hpp"
#include "sql/select/outer_key_probes.hpp"
#include "sql/select/shared_rows.hpp"
#include "sql/select/source_scope.hpp"
#include "sql/select/subquery_runner.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

class JoinHashTable;

struct KeyedExists {
  bool negated = false;
  KeySplit split;  // its rest holds the FROM item and the inner-only WHERE
};

// The conjunct's plan; nothing when it is not an EXISTS of that shape over
// `outer`.
std::optional<KeyedExists> plan_keyed_exists(const Expr& conjunct, const Schema& schema, const CteMap* ctes,
                                             const SourceScope& outer, const CancelFlag* cancel);

// The conjunct's source read once and keyed, answering for any outer row.
class KeyedExistsLookup {
 public:
  // `narrowing`: a conjunct that keeps every inner row the outer rows to be
  // asked can match (see outer_key_probes), AND-ed into the read.
  static Result<KeyedExistsLookup, SqlError> load(const KeyedExists& plan, const SourceScope& outer,
                                                  const SubqueryRunner& runner, std::optional<Expr> narrowing,
                                                  const CancelFlag* cancel);

  // Whether the conjunct is TRUE for the outer row; nothing when only
  // running the subquery for that row can tell (a checked split).
  Result<std::optional<bool>, SqlError> holds(std::span<const Value> outer_row, const CancelFlag* cancel);

 private:
  KeyedExistsLookup() = default;

  bool negated_ = false;
  bool checked_ = false;
  std::optional<OuterBoundPredicate> conditions_;
  std::vector<CorrelationKey> keys_;  // inner positions into `rows_`
  std::vector<Row> rows_;
  std::vector<uint32_t> null_keyed_;  // checked: the rows with a NULL key
  std::shared_ptr<const JoinHashTable> table_;
  std::vector<Value> probe_;
  std::vector<uint32_t> candidates_;
};

// A keyed EXISTS answered where it stands in its expression, row by row;
// its source is read when the first row asks.
class LazyKeyedExists {
 public:
  explicit LazyKeyedExists(KeyedExists plan) : plan_(std::move(plan)) {}

  // As `KeyedSubquery::expect_outer_rows`; when the entry probe answers,
  // the entries at the rows' keys are counted now.
  Result<void, SqlError> expect_outer_rows(const Schema& schema, std::span<const Row> outer_rows,
                                           const TreeEntryCount& entries, const TreePrefixCounts& prefix_counts);

  // As `KeyedExistsLookup::holds`.
  Result<std::optional<bool>, SqlError> holds(std::span<const Value> outer_row, const SourceScope& outer,
                                              const SubqueryRunner& runner, const CancelFlag* cancel);

 private:
  KeyedExists plan_;
  std::optional<Expr> narrowing_;
  std::optional<KeyedEntryCounts> counted_;  // the entry probe's, for the rows expected
  std::optional<KeyedExistsLookup> lookup_;
};

// The entry probe that answers the conjunct when its only condition is
// the one key, or its others read only the inner row and are tested on the
// probed index's entries or on the rows they name (see keyed_entry_counts);
// nothing otherwise.
std::optional<KeyedEntryProbe> entry_probe_of(const KeyedExists& plan, const Schema& schema);

// Keeps, in order, the rows for which the conjunct is TRUE. Nothing is read
// for no rows; for few rows against a stored inner table, only its rows at
// their keys (`entries` counts the table), or only its tree's entries at
// their keys when the entry probe answers (`prefix_counts` counts them).
// On an error the rows are an unspecified subset. Requires a plan whose
// split is not checked.
Result<void, SqlError> filter_by_keyed_exists(const KeyedExists& plan, const Schema& schema, const SourceScope& outer,
                                              const SubqueryRunner& runner, const TreeEntryCount& entries,
                                              const TreePrefixCounts& prefix_counts, std::vector<Row>& rows,
                                              const CancelFlag* cancel);

}  // namespace dz::sql
