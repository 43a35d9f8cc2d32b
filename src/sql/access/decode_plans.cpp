#include "sql/access/decode_plans.hpp"

#include "sql/access/expr_walk.hpp"
#include "sql/parser/output_name.hpp"
#include "sql/schema/column_refs.hpp"
#include "sql/schema/stored_eval.hpp"

namespace dz::sql {

namespace {

bool needs_extractors(const TableSchema& table) {
  if (!table.dropped_positions.empty()) return true;
  for (const ColumnDef& c : table.columns) {
    if (c.default_expr) return true;
  }
  return false;
}

void add_refs(const Expr& e, const TableSchema& table, std::vector<size_t>& out) {
  collect_column_refs(e, table.columns, out);
}

}  // namespace

Result<ProjectionPlan, SqlError> build_projection_plan(const TableSchema& table, const SelectStmt& select,
                                                       const CancelFlag* cancel) {
  ProjectionPlan plan;
  plan.table = &table;
  if (!needs_extractors(table)) return plan;
  std::vector<size_t> positions;
  for (const SelectColumn& item : select.columns) {
    if (item.kind != SelectColumn::Kind::Expr) {
      for (size_t i = 0; i < table.columns.size(); ++i) positions.push_back(i);
    } else {
      add_refs(**item.expr, table, positions);
    }
  }
  if (select.where_clause) add_refs(**select.where_clause, table, positions);
  for (const Expr& g : select.group_by) add_refs(g, table, positions);
  if (select.having) add_refs(**select.having, table, positions);
  for (const OrderByItem& o : select.order_by) {
    if (o.output_name || o.output_ordinal) continue;
    add_refs(*o.expr, table, positions);
  }
  sort_unique_positions(positions);
  if (cancel != nullptr && cancel->is_cancelled()) return fail(SqlError::interrupted());
  plan.extractor = PreparedIndex::make(table, positions);
  return plan;
}

Result<std::optional<IndexDecodePlan>, SqlError> build_index_decode_plan(const TableSchema& table,
                                                                         const SelectStmt& select,
                                                                         const CancelFlag* cancel) {
  if (!needs_extractors(table)) return std::optional<IndexDecodePlan>();
  ProjectionPlan projection = DZ_TRY(build_projection_plan(table, select, cancel));
  IndexDecodePlan plan{std::move(*projection.extractor), std::nullopt, std::nullopt};
  if (select.where_clause) {
    const std::vector<size_t> reads = collect_column_refs_sorted(**select.where_clause, table.columns);
    if (cancel != nullptr && cancel->is_cancelled()) return fail(SqlError::interrupted());
    plan.filter = PreparedIndex::make(table, reads);
    plan.completion = plan.output.without_positions(reads);
  }
  return std::optional<IndexDecodePlan>(std::move(plan));
}

IndexDecodePlan build_named_decode_plan(const TableSchema& table, std::span<const size_t> positions,
                                        const Expr* where) {
  IndexDecodePlan plan{PreparedIndex::make(table, positions), std::nullopt, std::nullopt};
  if (where != nullptr) {
    const std::vector<size_t> reads = collect_column_refs_sorted(*where, table.columns);
    plan.filter = PreparedIndex::make(table, reads);
    plan.completion = plan.output.without_positions(reads);
  }
  return plan;
}

std::vector<std::string> projection_column_names(const std::vector<SelectColumn>& items,
                                                 const std::vector<ColumnDef>& columns) {
  std::vector<std::string> names;
  for (const SelectColumn& item : items) {
    if (item.kind == SelectColumn::Kind::Expr) {
      names.push_back(item.alias ? *item.alias : expr_output_name(**item.expr));
    } else {
      for (const ColumnDef& c : columns) names.push_back(c.name);
    }
  }
  return names;
}

Result<int64_t, SqlError> eval_const_integer(const Expr& e) {
  const Value v = DZ_TRY(eval_const_expr(e, nullptr));
  if (!v.is(ValueKind::Integer)) return fail(SqlError::type_mismatch("INTEGER", v.data_type().display()));
  return v.as_integer();
}

bool expr_contains_window_function(const Expr& e) {
  bool found = false;
  walk_expr(e, [&](const Expr& n) {
    if (n.as<expr::WindowFunction>()) found = true;
    return !found;
  });
  return found;
}

}  // namespace dz::sql
