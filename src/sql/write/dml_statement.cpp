#include "sql/write/dml_statement.hpp"

#include "sql/eval/column_map.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/write/returning.hpp"
#include "sql/write/target_rows.hpp"

namespace dz::sql {

namespace {

bool truth(const Value& v) {
  if (v.is(ValueKind::Boolean)) return v.as_bool();
  if (v.is(ValueKind::Integer)) return v.as_integer() != 0;
  return !v.is_null();
}

SqlError subqueries_unavailable() {
  return SqlError::unsupported("subqueries in the WHERE clause of UPDATE and DELETE are not available");
}

}  // namespace

bool has_ann_index(const TableSchema& table) {
  for (const IndexDef& index : table.indexes) {
    if (index.is_inverted() && index.kind.inverted.kind == InvertedIndexKind::Kind::Ann) return true;
  }
  return false;
}

Result<const TableSchema*, SqlError> resolve_dml_target(const WriteContext& ctx, std::string_view written) {
  const std::string name = str_to_ascii_lowercase(written);
  if (ctx.schema.matviews.contains(name)) {
    return fail(SqlError::cannot_modify_view("materialized view '" + std::string(written) +
                                             "' is read-only — use REFRESH MATERIALIZED VIEW"));
  }
  const TableSchema* table = ctx.schema.table(name);
  if (table == nullptr) return fail(SqlError::table_not_found(std::string(written)));
  return table;
}

Result<PreparedWhere, SqlError> prepare_dml_where(const WriteContext& ctx, const TableSchema& table,
                                                  std::string_view written, const std::optional<Box<Expr>>& where) {
  PreparedWhere out;
  if (!where) return out;
  out.where = **where;
  if (!expr_contains_subquery(*out.where)) return out;
  const WriteServices& services = write_services();
  if (services.where_reads_target == nullptr) return fail(subqueries_unavailable());
  if (DZ_TRY(services.where_reads_target(ctx, *out.where, table, written))) {
    if (services.filter_rows_by_subqueries == nullptr) return fail(subqueries_unavailable());
    // The rows the bounds exclude are never tested, as on the road without
    // subqueries: their conditions are not evaluated.
    std::vector<TargetRow> bounded = DZ_TRY(bounded_mutation_targets(ctx.txn, table, *out.where, ctx.session()));
    out.where = DZ_TRY(services.filter_rows_by_subqueries(ctx, *out.where, table, written, bounded));
    out.candidates = std::move(bounded);
  }
  if (out.where && expr_contains_subquery(*out.where)) {
    if (services.prepare_expr == nullptr) return fail(subqueries_unavailable());
    out.where = DZ_TRY(services.prepare_expr(ctx, *out.where));
  }
  return out;
}

Result<std::vector<TargetRow>, SqlError> filter_targets_by_where(std::vector<TargetRow> rows, const Expr* where,
                                                                 const TableSchema& table, const EvalSession& base) {
  if (where == nullptr) return rows;
  EvalSession session = base;
  session.columns = &table.ensure_column_map();
  std::vector<TargetRow> kept;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i % 256 == 0 && base.cancel != nullptr && base.cancel->is_cancelled()) return fail(SqlError::interrupted());
    session.row = rows[i].row;
    if (truth(DZ_TRY(eval_expr_with_session(*where, EvalContext{session})))) kept.push_back(std::move(rows[i]));
  }
  return kept;
}

Result<ExecutionResult, SqlError> finish_dml_result(MutationOutcome outcome, const TableSchema& table,
                                                    const std::optional<std::vector<SelectColumn>>& returning,
                                                    const EvalSession& session) {
  if (!returning) return ExecutionResult::rows_affected(outcome.changed);
  return build_returning_result(table, *returning, outcome.pairs, session);
}

}  // namespace dz::sql
