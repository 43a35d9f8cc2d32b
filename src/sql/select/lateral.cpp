// LATERAL items: the derived table is bound to each left row and run again,
// unless binding shows it reads no left column, in which case it runs once.
// Its column names are fixed before the loop from the query itself, so they
// do not depend on whether any left row exists.
#include <fmt/format.h>

#include "sql/eval/column_map.hpp"
#include "sql/eval/session.hpp"
#include "sql/select/from_list.hpp"
#include "sql/select/join_execution.hpp"
#include "sql/schema/names.hpp"
#include "sql/select/keyed_subquery.hpp"
#include "sql/select/outer_key_probes.hpp"
#include "sql/select/pipeline.hpp"
#include "sql/select/road_switches.hpp"
#include "sql/select/outer_binding.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/query_entry.hpp"
#include "txn/read_txn.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {

namespace {

template <class Txn>
Result<QueryResult, SqlError> run_lateral_query(const SelectContext<Txn>& ctx, const SelectQuery& query) {
  ExecutionResult executed = DZ_TRY(execute_query(ctx, query));
  if (!executed.is_query()) return fail(SqlError::plan("expected Query result"));
  return std::move(executed).take_query();
}

}  // namespace

template <class Txn>
Result<void, SqlError> execute_lateral_join(const SelectContext<Txn>& ctx, FromList& list, const JoinClause& join,
                                            const SubqueryRunner& runner) {
  const DerivedTable& derived = **join.subquery;
  const SourceScope scope = list.scope();
  DZ_CHECK(check_cancel(ctx.cancel));

  SelectQuery analysed = *derived.query;
  std::optional<std::vector<std::string>> names;
  const CapturedColumns captured =
      DZ_TRY(bind_outer_query(ctx.schema, &ctx.ctes, analysed, scope, std::nullopt, ctx.cancel, &names));
  if (!names) {
    if (auto columns = derive_query_columns(ctx.schema, ctx.ctes, *derived.query)) {
      names.emplace();
      for (const ColumnDef& c : *columns) names->push_back(c.name);
    }
  }
  // Keyed: the item's source is read once and each left row takes the rows
  // its key values select, the rest of the SELECT running over just those.
  std::optional<LateralKeys> keyed;
  std::vector<Row> keyed_rows;
  std::optional<JoinHashTable> keyed_table;
  if (captured && derived.query->ctes.empty() && derived.query->body.kind() == SelectBody::Kind::Select &&
      select_road_switches().keyed_lateral.load(std::memory_order_relaxed)) {
    const SelectStmt& inner = *std::get<Box<SelectStmt>>(derived.query->body.v);
    keyed = analyse_lateral_keys(inner, ctx.schema, &ctx.ctes, scope, ctx.cancel);
    if (keyed) {
      SelectStmt whole;
      whole.from = inner.from;
      whole.from_alias = inner.from_alias;
      whole.columns.push_back(SelectColumn{});
      // Few left rows against a stored source read it at their keys alone.
      if (!ctx.ctes.contains_ignore_case(fold_name(inner.from))) {
        if (std::optional<Expr> narrowed = outer_key_narrowing(ctx.schema, inner.from, keyed->keys, list.rows,
                                                               tree_entry_count_of(ctx.txn))) {
          whole.where_clause = Box<Expr>(std::move(*narrowed));
        }
      }
      keyed_rows = DZ_TRY(runner(whole)).result.rows;
      std::vector<size_t> positions;
      for (const CorrelationKey& k : keyed->keys) positions.push_back(k.inner);
      CancelCountdown countdown(ctx.cancel);
      keyed_table = DZ_TRY(JoinHashTable::build(keyed_rows, positions, countdown));
    }
  }
  std::vector<uint32_t> hits;
  std::optional<QueryResult> once;
  if (!captured) {
    once = DZ_TRY(run_lateral_query(ctx, *derived.query));
    if (!names) names = once->columns;
  }

  // The ON condition needs the lateral item's columns, known from here on.
  std::optional<FromList> with_item;
  std::optional<Expr> on;
  std::optional<ColumnMap> on_map;
  auto prepare_on = [&](const std::vector<std::string>& cols) -> Result<void, SqlError> {
    if (!join.on_clause || with_item) return {};
    with_item.emplace();
    with_item->sources = list.sources;
    with_item->combined = list.combined;
    const std::vector<Collation> collations = query_column_flags(ctx.schema, ctx.ctes, *derived.query, cols.size());
    const TableSchema t = DZ_TRY(table_schema_from_columns(derived.alias, cols, collations));
    with_item->add(FromSource{derived.alias, t.columns});
    on = DZ_TRY(prepare_join_condition(ctx.schema, ctx.ctes, **join.on_clause, with_item->scope(), runner, ctx.cancel));
    on_map.emplace(column_map_of(with_item->combined));
    return {};
  };

  EvalSession session;
  session.cancel = ctx.cancel;
  EvalSessionScope eval_scope(session);
  if (eval_scope.error()) return fail(*eval_scope.error());
  const bool keep_left = join.join_type == JoinType::Left;
  std::vector<Row> out;
  for (size_t i = 0; i < list.rows.size(); ++i) {
    if (i % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(ctx.cancel));
    Row& left = list.rows[i];
    std::optional<QueryResult> bound_result;
    if (keyed) {
      DZ_CHECK(matching_rows(*keyed_table, keyed_rows, keyed->keys, left, hits));
      std::vector<Row> group;
      group.reserve(hits.size());
      for (uint32_t r : hits) group.push_back(keyed_rows[r]);
      const PipelineInput in{keyed->columns, keyed->rest, keyed->columns.size(), ctx.cancel, nullptr, false};
      bound_result = DZ_TRY(run_select_pipeline(std::move(group), in));
      if (!names) names = bound_result->columns;
    } else if (captured) {
      SelectQuery bound = *derived.query;
      DZ_TRY(bind_outer_query(ctx.schema, &ctx.ctes, bound, scope, std::span<const Value>(left), ctx.cancel, nullptr));
      bound_result = DZ_TRY(run_lateral_query(ctx, bound));
      if (!names) names = bound_result->columns;
    }
    const QueryResult& result = captured ? *bound_result : *once;
    if (result.columns.size() != names->size()) {
      // Names derived from the text that miscount the result give way to
      // the result's own, before any row was built on them.
      if (i > 0) {
        return fail(SqlError::plan(fmt::format("LATERAL item '{}' changed its column count", derived.alias)));
      }
      names = result.columns;
    }
    DZ_CHECK(prepare_on(*names));
    bool emitted = false;
    for (const Row& r : result.rows) {
      Row joined;
      joined.reserve(left.size() + r.size());
      joined.insert(joined.end(), left.begin(), left.end());
      joined.insert(joined.end(), r.begin(), r.end());
      if (on) {
        session.columns = &*on_map;
        session.row = joined;
        if (!join_condition_holds(DZ_TRY(eval_expr_with_session(*on, EvalContext{session, nullptr})))) continue;
      }
      out.push_back(std::move(joined));
      emitted = true;
    }
    if (!emitted && keep_left) {
      Row padded = std::move(left);
      padded.resize(padded.size() + names->size());
      out.push_back(std::move(padded));
    }
  }
  if (!names) names.emplace();
  const std::vector<Collation> collations = query_column_flags(ctx.schema, ctx.ctes, *derived.query, names->size());
  const TableSchema t = DZ_TRY(table_schema_from_columns(derived.alias, *names, collations));
  FromSource source{derived.alias, {}};
  for (const ColumnDef& c : t.columns) source.columns.push_back(c);
  list.add(std::move(source));
  list.rows = std::move(out);
  return {};
}

template Result<void, SqlError> execute_lateral_join(const SelectContext<txn::ReadTxn>&, FromList&, const JoinClause&,
                                                     const SubqueryRunner&);

template Result<void, SqlError> execute_lateral_join(const SelectContext<txn::WriteTxn>&, FromList&, const JoinClause&,
                                                     const SubqueryRunner&);

}  // namespace dz::sql
