#include "sql/write/view_dml.hpp"

#include "sql/eval/column_map.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/schema/names.hpp"
#include "sql/write/nested_statement.hpp"
#include "sql/write/triggers.hpp"

namespace dz::sql {

namespace {

// The view's rows, every one read before any trigger fires, and the names
// of their columns: the view's aliases when it has any, else the query's.
struct ViewRows {
  std::vector<std::string> names;
  std::vector<Row> rows;
};

// SELECT * FROM the view, filtered by the statement's WHERE clause.
Result<ViewRows, SqlError> read_view_rows(const WriteContext& ctx, const ViewDef& view,
                                          const std::optional<Box<Expr>>& where) {
  Statement parsed = DZ_TRY(parse_sql("SELECT * FROM v", false));
  SelectQuery& query = std::get<SelectQuery>(parsed.v);
  SelectStmt& select = *std::get<Box<SelectStmt>>(query.body.v);
  select.from = view.name;
  if (where) select.where_clause = Box<Expr>(**where);
  ExecutionResult result = DZ_TRY(run_with_ctes(ctx, query, nullptr));
  ViewRows out;
  out.names = view.column_aliases;
  if (!result.is_query()) return out;
  QueryResult& q = result.query();
  if (out.names.empty()) out.names = std::move(q.columns);
  out.rows = std::move(q.rows);
  return out;
}

SqlError width_mismatch() { return SqlError::unsupported("view source row width does not match column aliases"); }

}  // namespace

Result<ExecutionResult, SqlError> update_through_view(const WriteContext& ctx, const UpdateStmt& stmt,
                                                      const ViewDef& view) {
  if (!has_trigger_for(ctx.schema, view.name, TriggerTiming::InsteadOf, TriggerEvent{TriggerEvent::Kind::Update, {}})) {
    return fail(SqlError::cannot_modify_view(stmt.table));
  }
  ViewRows view_rows = DZ_TRY(read_view_rows(ctx, view, stmt.where_clause));
  const std::vector<ColumnDef> columns = view_row_columns(view_rows.names);
  std::vector<ColumnSpec> specs;
  for (const ColumnDef& c : columns) {
    ColumnSpec s;
    s.name = c.name;
    specs.push_back(std::move(s));
  }
  const ColumnMap column_map{std::span<const ColumnSpec>(specs)};
  // Every SET name is resolved before the first trigger fires.
  std::vector<std::pair<size_t, const Expr*>> targets;
  TriggerEvent event{TriggerEvent::Kind::Update, {}};
  for (const auto& [name, e] : stmt.assignments) {
    std::optional<size_t> at;
    for (size_t i = 0; i < view_rows.names.size() && !at; ++i) {
      if (str_eq_ignore_ascii_case(view_rows.names[i], name)) at = i;
    }
    if (!at) return fail(SqlError::column_not_found(name));
    targets.emplace_back(*at, &e);
    event.columns.push_back(name);
  }
  EvalSession session = ctx.session();
  session.columns = &column_map;
  uint64_t count = 0;
  for (const Row& old_row : view_rows.rows) {
    if (ctx.cancel != nullptr && ctx.cancel->is_cancelled()) return fail(SqlError::interrupted());
    if (old_row.size() != view_rows.names.size()) return fail(width_mismatch());
    // Every expression reads the OLD row, never an earlier assignment.
    session.row = old_row;
    Row new_row = old_row;
    for (const auto& [at, e] : targets) new_row[at] = DZ_TRY(eval_expr_with_session(*e, EvalContext{session}));
    DZ_TRY(fire_row_triggers(ctx, view.name, TriggerTiming::InsteadOf, event, old_row, new_row, columns));
    ++count;
  }
  return ExecutionResult::rows_affected(count);
}

Result<ExecutionResult, SqlError> delete_through_view(const WriteContext& ctx, const DeleteStmt& stmt,
                                                      const ViewDef& view) {
  const TriggerEvent event{TriggerEvent::Kind::Delete, {}};
  if (!has_trigger_for(ctx.schema, view.name, TriggerTiming::InsteadOf, event)) {
    return fail(SqlError::cannot_modify_view(stmt.table));
  }
  const ViewRows view_rows = DZ_TRY(read_view_rows(ctx, view, stmt.where_clause));
  const std::vector<ColumnDef> columns = view_row_columns(view_rows.names);
  uint64_t count = 0;
  for (const Row& old_row : view_rows.rows) {
    if (ctx.cancel != nullptr && ctx.cancel->is_cancelled()) return fail(SqlError::interrupted());
    if (old_row.size() != view_rows.names.size()) return fail(width_mismatch());
    DZ_TRY(fire_row_triggers(ctx, view.name, TriggerTiming::InsteadOf, event, old_row, std::nullopt, columns));
    ++count;
  }
  return ExecutionResult::rows_affected(count);
}

}  // namespace dz::sql
