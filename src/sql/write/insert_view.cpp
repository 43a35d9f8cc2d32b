#include "sql/write/insert_view.hpp"

#include "sql/eval/column_map.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/parser/output_name.hpp"
#include "sql/schema/column_layout.hpp"
#include "sql/write/insert_row.hpp"
#include "sql/write/nested_statement.hpp"
#include "sql/write/returning.hpp"
#include "sql/write/triggers.hpp"

namespace dz::sql {

namespace {

// The view's column names: its alias list, else the output names of its
// query's projection.
Result<std::vector<std::string>, SqlError> view_column_names(const ViewDef& view) {
  if (!view.column_aliases.empty()) return view.column_aliases;
  const Statement parsed = DZ_TRY(parse_sql(view.sql, true));
  const auto* query = std::get_if<SelectQuery>(&parsed.v);
  const SelectBody* body = query != nullptr ? &query->body : nullptr;
  while (body != nullptr && body->kind() == SelectBody::Kind::Compound) {
    body = &*std::get<Box<CompoundSelect>>(body->v)->left;
  }
  if (body == nullptr || body->kind() != SelectBody::Kind::Select) {
    return fail(SqlError::cannot_modify_view(view.name));
  }
  std::vector<std::string> names;
  for (const SelectColumn& c : std::get<Box<SelectStmt>>(body->v)->columns) {
    if (c.kind != SelectColumn::Kind::Expr) {
      return fail(SqlError::unsupported("INSERT into a view whose columns come from a wildcard"));
    }
    names.push_back(c.alias ? *c.alias : expr_output_name(**c.expr));
  }
  return names;
}

}  // namespace

Result<ExecutionResult, SqlError> insert_into_view(const WriteContext& ctx, const InsertStmt& stmt,
                                                   const CteMap* outer) {
  const std::string folded = str_to_ascii_lowercase(stmt.table);
  const ViewDef view = ctx.schema.views.at(folded);
  const TriggerEvent event{TriggerEvent::Kind::Insert, {}};
  if (!has_trigger_for(ctx.schema, folded, TriggerTiming::InsteadOf, event)) {
    return fail(SqlError::cannot_modify_view(stmt.table));
  }
  const std::vector<std::string> names = DZ_TRY(view_column_names(view));
  TableSchema parts;
  parts.name = folded;
  parts.columns = view_row_columns(names);
  const TableSchema shape = DZ_TRY(build_column_layout(std::move(parts)));
  const InsertTargets targets = DZ_TRY(resolve_insert_targets(shape, stmt.columns));

  std::vector<std::vector<Value>> rows;
  if (stmt.source.kind == InsertSource::Kind::Select) {
    QueryResult q = DZ_TRY(run_with_ctes(ctx, **stmt.source.select, outer)).take_query();
    for (Row& r : q.rows) {
      DZ_CHECK(check_row_width(targets, r.size()));
      rows.push_back(std::move(r));
    }
  } else {
    const EvalSession session = ctx.session();
    for (const std::vector<Expr>& exprs : stmt.source.rows) {
      DZ_CHECK(check_row_width(targets, exprs.size()));
      std::vector<Value> r;
      for (const Expr& e : exprs) r.push_back(DZ_TRY(eval_proposed_value(ctx, session, e)));
      rows.push_back(std::move(r));
    }
  }
  std::vector<ReturningPair> pairs;
  uint64_t count = 0;
  for (std::vector<Value>& proposed : rows) {
    if (ctx.cancel != nullptr && ctx.cancel->is_cancelled()) return fail(SqlError::interrupted());
    Row row(shape.columns.size());
    for (size_t c = 0; c < row.size(); ++c) {
      if (targets.slot_of[c] && *targets.slot_of[c] < proposed.size()) row[c] = std::move(proposed[*targets.slot_of[c]]);
    }
    DZ_CHECK(fire_row_triggers(ctx, folded, TriggerTiming::InsteadOf, event, std::nullopt, row, shape.columns));
    ++count;
    if (stmt.returning) pairs.push_back(ReturningPair{Row(row.size()), std::move(row)});
  }
  if (stmt.returning) return build_returning_result(shape, *stmt.returning, pairs, ctx.session());
  return ExecutionResult::rows_affected(count);
}

}  // namespace dz::sql
