// Per-row evaluation of subqueries. Before a statement part is evaluated,
// every subquery node of its expressions is moved into a plan and replaced
// by an internal input slot behind the row's own values; the applier then
// answers each slot for the row being evaluated: it binds the outer row
// into a copy of the subquery, runs the now uncorrelated inner queries once
// and evaluates the prepared expression against the row. Prepared
// expressions are cached per distinct values of the outer columns the
// subquery reads (kind-exact: 1 and 1.0 are different keys), so the left
// operand of IN, which the key does not cover, is evaluated per row.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/eval/session.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/schema.hpp"
#include "sql/select/keyed_exists.hpp"
#include "sql/select/keyed_subquery.hpp"
#include "sql/select/outer_binding.hpp"
#include "sql/select/shared_rows.hpp"
#include "sql/select/source_scope.hpp"
#include "sql/select/subquery_runner.hpp"
#include "sql/select/tree_entry_count.hpp"
#include "sql/select/tree_prefix_counts.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

class LazyKeyedExists;

// Values compared kind by kind: same kind, REAL by its bits, INTERVAL by its
// three fields, NULL equal to NULL.
struct ExactKey {
  std::vector<Value> values;
};
struct ExactKeyHash {
  size_t operator()(const ExactKey& k) const;
};
struct ExactKeyEq {
  bool operator()(const ExactKey& a, const ExactKey& b) const;
};

struct SubqueryPlan {
  Expr subquery;                   // the node as written; its operands may read other slots
  std::vector<size_t> captured;    // outer-row columns the subquery reads, ascending
  bool key_cache_enabled = false;  // off for a correlated subquery with a volatile call
  absl::flat_hash_map<ExactKey, std::shared_ptr<const Expr>, ExactKeyHash, ExactKeyEq> key_cache;
  std::shared_ptr<KeyedSubquery> keyed;  // answers by key lookups instead of re-running the query
  std::shared_ptr<LazyKeyedExists> keyed_exists;  // the same for an EXISTS that selects nothing that can fail
  // `subquery` is a scalar subquery node whose first column's values the
  // slot holds as one array.
  bool array_capture = false;
  // A volatile subquery (or IN's volatile left operand) gives one value per
  // row however often the row's slot is read: one entry per row identity,
  // the last for the empty group.
  bool memo_by_identity = false;
  std::vector<std::optional<Value>> identity_memo;
};

class SubqueryApplier final : public SubqueryApplyFn {
 public:
  // `identity_column`: where rows carry their identity, when some plan
  // memoises.
  SubqueryApplier(const Schema& schema, const CteMap* ctes, const SourceScope& outer, size_t first_slot,
                  std::vector<SubqueryPlan>& plans, const SubqueryRunner& runner, const CancelFlag* cancel,
                  std::optional<size_t> identity_column = std::nullopt)
      : schema_(schema), ctes_(ctes), outer_(outer), first_slot_(first_slot), plans_(plans), runner_(runner),
        cancel_(cancel), identity_column_(identity_column) {}

  Result<std::optional<Value>, SqlError> slot_value(uint64_t slot, const EvalSession& session) const override;

 private:
  const Schema& schema_;
  const CteMap* ctes_;
  const SourceScope& outer_;
  size_t first_slot_;
  std::vector<SubqueryPlan>& plans_;
  const SubqueryRunner& runner_;
  const CancelFlag* cancel_;
  std::optional<size_t> identity_column_;
};

// Moves every subquery node of `e` (those inside the operands of another
// first) into a new plan and puts a slot reference `first_slot + index` in
// its place.
Result<void, SqlError> extract_correlated_subqueries(Expr& e, std::vector<SubqueryPlan>& plans, const Schema& schema,
                                                     const CteMap* ctes, const SourceScope& outer, size_t first_slot,
                                                     const CancelFlag* cancel);

struct CorrelatedInput {
  const Schema& schema;
  const CteMap* ctes;
  const SourceScope& scope;            // the sources of the rows
  std::span<const ColumnDef> columns;  // describe the rows
  const CancelFlag* cancel;
  const SubqueryRunner& runner;
  TreeEntryCount entries;  // the statement's stored trees, to size inner reads
  TreePrefixCounts prefix_counts;  // and to count their entries under a key
};

// The first steps over the FROM stage's rows: the WHERE conjuncts without
// subqueries (`plain`, joined by AND) keep the rows they are TRUE for, then
// each keyed EXISTS conjunct filters them, answered for all rows at once.
Result<void, SqlError> filter_correlated_rows(const CorrelatedInput& in, const std::optional<Expr>& plain,
                                              std::span<const KeyedExists> keyed_exists, std::vector<Row>& rows);

// A SELECT whose clauses hold subqueries, over its FROM stage's rows: the
// subquery-free WHERE conjuncts filter first, then the pipeline runs with
// one slot per subquery answered row by row.
Result<QueryResult, SqlError> apply_correlated(const CorrelatedInput& in, SelectStmt stmt, std::vector<Row> rows);

}  // namespace dz::sql
