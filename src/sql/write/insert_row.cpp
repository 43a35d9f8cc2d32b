#include "sql/write/insert_row.hpp"

#include "sql/parser/convert/expr_checks.hpp"
#include "sql/schema/column_refs.hpp"
#include "sql/schema/column_values.hpp"
#include "sql/schema/stored_eval.hpp"
#include "sql/write/check_constraint.hpp"

namespace dz::sql {

Result<Value, SqlError> eval_proposed_value(const WriteContext& ctx, const EvalSession& session, const Expr& e) {
  const bool constant = e.as<expr::Literal>() != nullptr || e.as<expr::Parameter>() != nullptr;
  if (constant || !expr_contains_subquery(e)) return eval_expr_with_session(e, EvalContext{session});
  const WriteServices& services = write_services();
  if (services.prepare_expr == nullptr) {
    return fail(SqlError::unsupported("subqueries inside a write transaction are not available"));
  }
  const Expr prepared = DZ_TRY(services.prepare_expr(ctx, e));
  return eval_expr_with_session(prepared, EvalContext{session});
}

Result<InsertTargets, SqlError> resolve_insert_targets(const TableSchema& table, std::span<const std::string> names) {
  InsertTargets t;
  t.slot_of.assign(table.columns.size(), std::nullopt);
  if (names.empty()) {
    for (size_t c = 0; c < table.columns.size(); ++c) {
      t.columns.push_back(static_cast<uint16_t>(c));
      t.slot_of[c] = c;
    }
    return t;
  }
  t.listed = true;
  t.columns = DZ_TRY(table.column_index(names));
  for (size_t i = 0; i < t.columns.size(); ++i) {
    const uint16_t c = t.columns[i];
    if (t.slot_of[c]) return fail(SqlError::duplicate_column(table.columns[c].name));
    t.slot_of[c] = i;
  }
  for (uint16_t c : t.columns) {
    if (table.columns[c].generated_kind) return fail(SqlError::cannot_insert_into_generated_column(table.columns[c].name));
  }
  return t;
}

Result<void, SqlError> check_row_width(const InsertTargets& targets, size_t width) {
  if (width > targets.columns.size()) {
    return fail(SqlError::invalid_value("INSERT has more expressions than target columns"));
  }
  if (targets.listed && width < targets.columns.size()) {
    return fail(SqlError::invalid_value("INSERT has more target columns than expressions"));
  }
  return {};
}

std::optional<uint16_t> integer_row_id_column(const TableSchema& table) {
  if (table.primary_key.size() != 1) return std::nullopt;
  const uint16_t p = table.primary_key[0];
  if (!table.columns[p].data_type.is(ValueKind::Integer)) return std::nullopt;
  return p;
}

namespace {

// The proposed values fill every column in table order and no column is
// generated: no DEFAULT or generated value is due, so the row is the
// proposed values converted where they lie, without a second vector.
bool fills_row_in_order(const TableSchema& table, const InsertTargets& targets, size_t width) {
  if (width != table.columns.size()) return false;
  for (size_t c = 0; c < width; ++c) {
    if (targets.slot_of[c] != c || table.columns[c].generated_kind) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<Value>, SqlError> complete_insert_row(const TableSchema& table, const InsertTargets& targets,
                                                         std::vector<Value>&& proposed, const EvalSession& session) {
  const bool strict = table.is_strict();
  if (fills_row_in_order(table, targets, proposed.size())) {
    for (size_t c = 0; c < proposed.size(); ++c) {
      Value& v = proposed[c];
      const DataType& type = table.columns[c].data_type;
      // A value of the column's own type converts to itself.
      if (!v.is_null() && !(v.data_type() == type)) v = DZ_TRY(coerce_to_column_type(std::move(v), type, strict));
    }
    return std::move(proposed);
  }
  const std::optional<uint16_t> row_id = integer_row_id_column(table);
  std::vector<Value> row(table.columns.size());
  for (size_t c = 0; c < table.columns.size(); ++c) {
    const ColumnDef& col = table.columns[c];
    const std::optional<size_t> slot = targets.slot_of[c];
    if (slot && *slot < proposed.size()) {
      Value& v = proposed[*slot];
      if (col.generated_kind) return fail(SqlError::cannot_insert_into_generated_column(col.name));
      if (!v.is_null()) row[c] = DZ_TRY(coerce_to_column_type(std::move(v), col.data_type, strict));
      continue;
    }
    if (col.generated_kind || !col.default_expr) continue;
    // The row id column may take NULL from its DEFAULT: the id is filled in.
    const bool nullable = col.nullable || (row_id && *row_id == c);
    row[c] = DZ_TRY(eval_column_value(**col.default_expr, col.data_type, nullable, col.name, strict, &session));
  }
  DZ_CHECK(compute_generated_columns(table, row, session));
  return row;
}

Result<void, SqlError> compute_generated_columns(const TableSchema& table, std::vector<Value>& row,
                                                 const EvalSession& session) {
  const ColumnMap& columns = table.ensure_column_map();
  for (size_t c = 0; c < table.columns.size(); ++c) {
    const ColumnDef& col = table.columns[c];
    if (!col.generated_kind || !col.generated_expr) continue;
    const Expr& e = **col.generated_expr;
    Value v = DZ_TRY(eval_generated_column(match_column_expr_pattern(e, table), e, row, columns, &session));
    if (!v.is_null()) v = DZ_TRY(coerce_to_column_type(std::move(v), col.data_type, table.is_strict()));
    row[c] = std::move(v);
  }
  return {};
}

Result<void, SqlError> check_row_constraints(const TableSchema& table, std::span<const Value> row,
                                             const EvalSession& base) {
  for (size_t c = 0; c < table.columns.size(); ++c) {
    const ColumnDef& col = table.columns[c];
    const bool key = u16_slice_contains(table.primary_key, c);
    if ((!col.nullable || key) && row[c].is_null()) return fail(SqlError::not_null_violation(col.name));
  }
  // Most tables check nothing more: their rows do not copy the session.
  if (!table_has_checks(table)) return {};
  const ColumnMap& columns = table.ensure_column_map();
  EvalSession session = base;
  session.columns = &columns;
  session.row = row;
  for (const ColumnDef& col : table.columns) {
    if (!col.check_expr) continue;
    const Value v = DZ_TRY(eval_expr_with_session(**col.check_expr, EvalContext{session}));
    if (check_constraint_fails(v)) return fail(SqlError::check_violation(col.check_name.value_or(col.name)));
  }
  for (const TableCheckConstraint& check : table.check_constraints) {
    const Value v = DZ_TRY(eval_expr_with_session(*check.expr, EvalContext{session}));
    if (check_constraint_fails(v)) return fail(SqlError::check_violation(check.name.value_or(check.sql)));
  }
  return {};
}

}  // namespace dz::sql
