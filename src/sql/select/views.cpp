// Views and materialized sources in FROM. A view that merges into the outer
// SELECT never comes here (`source_merge`); any other view runs as a query of
// its own, under a per-thread nesting limit that also stops a view reading
// itself. A materialized source is read in place where the SELECT only
// aggregates it, and copied once where the pipeline must reorder rows.
#include <fmt/format.h>

#include "sql/parser/convert/expr_checks.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/schema/names.hpp"
#include "sql/select/grouping.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/pipeline.hpp"
#include "sql/select/query_entry.hpp"
#include "sql/select/road_switches.hpp"
#include "sql/select/source_pushdown.hpp"
#include "sql/select/view_depth.hpp"
#include "txn/read_txn.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {

namespace {

thread_local uint32_t view_depth = 0;

struct ViewDepthGuard {
  ~ViewDepthGuard() { --view_depth; }
};

Result<SelectQuery, SqlError> parse_view_query(const ViewDef& view) {
  Statement parsed = DZ_TRY(parse_sql(view.sql, true));
  auto* query = std::get_if<SelectQuery>(&parsed.v);
  if (query == nullptr) return fail(SqlError::invalid_value("view body is not a SELECT"));
  return std::move(*query);
}

}  // namespace

uint32_t views_being_read() { return view_depth; }

template <class Txn>
Result<CteBodyResult, SqlError> execute_view_source(Txn& txn, const Schema& schema, const ViewDef& view,
                                                    const CancelFlag* cancel, const SelectStmt* reader) {
  if (view_depth + 1 > kMaxViewDepth) return fail(SqlError::circular_view_reference(view.name));
  ++view_depth;
  ViewDepthGuard guard;
  SelectQuery query = DZ_TRY(parse_view_query(view));
  if (reader != nullptr && select_road_switches().push_conditions.load(std::memory_order_relaxed)) {
    if (std::optional<SelectQuery> pushed = view_with_outer_conditions(schema, view, query, *reader)) {
      query = std::move(*pushed);
    }
  }
  for (const CteDefinition& item : query.ctes) {
    if (select_body_is_mutating(item.body)) {
      return fail(SqlError::unsupported("DML CTE bodies require an active write transaction"));
    }
  }
  const CteMap empty;
  ExecutionResult executed = DZ_TRY(execute_query(SelectContext<Txn>{txn, schema, empty, cancel}, query));
  if (!executed.is_query()) return fail(SqlError::invalid_value("view query did not return results"));
  QueryResult result = std::move(executed).take_query();
  for (size_t i = 0; i < view.column_aliases.size() && i < result.columns.size(); ++i) {
    result.columns[i] = view.column_aliases[i];
  }
  std::vector<Collation> collations = query_column_flags(schema, empty, query, result.columns.size());
  return CteBodyResult{std::move(result), std::move(collations)};
}

template <class Txn>
Result<ExecutionResult, SqlError> execute_materialized_source(const SelectContext<Txn>& ctx, const SharedRows& source,
                                                              std::string_view source_name, const SelectStmt& stmt) {
  const TableSchema table = DZ_TRY(table_schema_from_columns(source_name, source.columns, source.collations));
  const PipelineInput in{table.columns, stmt, table.columns.size(), ctx.cancel, nullptr, false};
  const bool aggregates = statement_aggregates(stmt);
  if (!aggregates || statement_has_window_function(stmt)) {
    std::vector<Row> rows = DZ_TRY(clone_rows_cancellable(source.rows, ctx.cancel));
    return ExecutionResult(DZ_TRY(run_select_pipeline(std::move(rows), in)));
  }
  DZ_CHECK(check_column_references(in));
  if (!stmt.where_clause) return ExecutionResult(DZ_TRY(execute_aggregate_select(source.rows, in)));
  // Only the rows that pass WHERE are copied; the shared rows stay as they are.
  const ColumnMap map = column_map_of(table.columns);
  EvalSession session;
  session.columns = &map;
  session.cancel = ctx.cancel;
  EvalSessionScope scope(session);
  if (scope.error()) return fail(*scope.error());
  std::vector<Row> kept;
  for (size_t i = 0; i < source.rows.size(); ++i) {
    if (i % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(ctx.cancel));
    session.row = source.rows[i];
    if (filter_passes(DZ_TRY(eval_expr_with_session(**stmt.where_clause, EvalContext{session, nullptr})))) {
      kept.push_back(source.rows[i]);
    }
  }
  DZ_CHECK(check_cancel(ctx.cancel));
  return ExecutionResult(DZ_TRY(execute_aggregate_select(kept, in)));
}

template Result<CteBodyResult, SqlError> execute_view_source(txn::ReadTxn&, const Schema&, const ViewDef&,
                                                             const CancelFlag*, const SelectStmt*);
template Result<ExecutionResult, SqlError> execute_materialized_source(const SelectContext<txn::ReadTxn>&,
                                                                       const SharedRows&, std::string_view,
                                                                       const SelectStmt&);

template Result<CteBodyResult, SqlError> execute_view_source(txn::WriteTxn&, const Schema&, const ViewDef&,
                                                             const CancelFlag*, const SelectStmt*);
template Result<ExecutionResult, SqlError> execute_materialized_source(const SelectContext<txn::WriteTxn>&,
                                                                       const SharedRows&, std::string_view,
                                                                       const SelectStmt&);

}  // namespace dz::sql
