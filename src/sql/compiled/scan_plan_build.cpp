#include "sql/compiled/scan_plan_build.hpp"

#include "sql/access/decode_plans.hpp"
#include "sql/access/expr_walk.hpp"
#include "sql/parser/convert/expr_checks.hpp"

namespace dz::sql {

namespace {

// Casts of columns and constants: the decoders do not evaluate them while
// a row is read, but the pipeline that finishes a compiled scan's rows
// does, as the general road would.
bool is_cast_of_columns(const SelectColumn& item) {
  if (item.kind != SelectColumn::Kind::Expr || !item.expr) return false;
  bool cast = false;
  const bool plain = walk_expr(**item.expr, [&](const Expr& n) {
    using namespace expr;
    if (n.as<Cast>() != nullptr) {
      cast = true;
      return true;
    }
    return n.as<Column>() != nullptr || n.as<QualifiedColumn>() != nullptr || n.as<Literal>() != nullptr;
  });
  return plain && cast;
}

bool is_plain_column(const Expr& e) { return e.as<expr::Column>() != nullptr || e.as<expr::QualifiedColumn>() != nullptr; }

// `CAST(column AS TEXT)`: every stored value has a text form, and the
// pipeline that finishes a compiled scan's rows evaluates it on the very
// rows the general road would.
bool is_text_cast_of_column(const SelectColumn& item) {
  if (item.kind != SelectColumn::Kind::Expr || !item.expr) return false;
  const auto* cast = (*item.expr)->as<expr::Cast>();
  return cast != nullptr && cast->data_type.is(ValueKind::Text) && is_plain_column(*cast->expr);
}

// A list of plain columns (qualified ones too when `qualified`) and at
// least one cast that `is_cast` accepts.
template <class IsCast>
bool lists_casts(const SelectStmt& s, bool qualified, IsCast is_cast) {
  bool any_cast = false;
  for (const SelectColumn& item : s.columns) {
    if (is_cast(item)) {
      any_cast = true;
      continue;
    }
    if (item.kind == SelectColumn::Kind::AllColumns) continue;
    if (item.kind != SelectColumn::Kind::Expr) return false;
    const Expr& e = **item.expr;
    if (e.as<expr::Column>() == nullptr && !(qualified && e.as<expr::QualifiedColumn>() != nullptr)) return false;
  }
  return any_cast;
}

bool lists_text_casts_of_columns(const SelectStmt& s) { return lists_casts(s, true, is_text_cast_of_column); }

// The plan of `s` read as `SELECT *` (same FROM and WHERE), whose rows then
// go through the statement's own SELECT list.
std::optional<SimpleSelectPlan> build_whole_row_plan(const Schema& schema, const SelectStmt& s) {
  SelectStmt whole_rows = s;
  whole_rows.columns.assign(1, SelectColumn{});
  return build_simple_select_plan(schema, whole_rows);
}

// A SELECT whose list casts columns: a point SELECT with any casts of
// columns and constants keeps the key form (one lookup, the whole row
// decoded); a list whose casts are all text casts of columns keeps any
// scan form too, decoding only the columns the statement reads.
std::optional<SimpleSelectPlan> build_cast_plan(const Schema& schema, const SelectStmt& s) {
  const bool text_casts = lists_text_casts_of_columns(s);
  if (!text_casts && !lists_casts(s, false, is_cast_of_columns)) return std::nullopt;
  std::optional<SimpleSelectPlan> simple = build_whole_row_plan(schema, s);
  if (!simple || simple->key_template) return simple;
  if (!text_casts) return std::nullopt;
  auto decode = build_index_decode_plan(simple->table, s, nullptr);
  if (!decode) return std::nullopt;
  simple->decode = std::move(*decode);
  return simple;
}

bool is_literal_or_parameter(const std::optional<Box<Expr>>& e) {
  return !e || (*e)->as<expr::Literal>() != nullptr || (*e)->as<expr::Parameter>() != nullptr;
}

// ORDER BY columns, with a LIMIT and OFFSET of constants or parameters: the
// plan of the statement without them, run in its path's key order.
std::optional<CompiledScanPlan> build_ordered_scan_plan(const Schema& schema, const SelectStmt& s) {
  if (!is_literal_or_parameter(s.limit) || !is_literal_or_parameter(s.offset)) return std::nullopt;
  for (const OrderByItem& item : s.order_by) {
    if (item.output_name || item.output_ordinal || !is_plain_column(*item.expr)) return std::nullopt;
  }
  SelectStmt unordered = s;
  unordered.order_by.clear();
  unordered.limit.reset();
  unordered.offset.reset();
  std::optional<SimpleSelectPlan> simple = build_simple_select_plan(schema, unordered);
  // Text casts of columns: the rows read whole, the pipeline evaluating
  // the statement's list.
  if (!simple && lists_text_casts_of_columns(s)) simple = build_whole_row_plan(schema, unordered);
  if (!simple) return std::nullopt;
  // Decoded for the whole statement, as the general road decodes it.
  auto decode = build_index_decode_plan(simple->table, s, nullptr);
  if (!decode) return std::nullopt;
  simple->decode = std::move(*decode);
  return make_ordered_scan_plan(std::move(*simple), s);
}

}  // namespace

std::optional<CompiledScanPlan> build_scan_plan(const Schema& schema, const SelectStmt& s) {
  if (select_contains_subquery(s)) return std::nullopt;
  if (!s.order_by.empty()) return build_ordered_scan_plan(schema, s);
  std::optional<SimpleSelectPlan> simple = build_simple_select_plan(schema, s);
  if (!simple) simple = build_cast_plan(schema, s);
  if (!simple) return std::nullopt;
  return make_compiled_scan_plan(std::move(*simple), s);
}

}  // namespace dz::sql
