#include "sql/write/encoded_row_plan.hpp"

#include "absl/container/inlined_vector.h"

#include "sql/access/row_decoding.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/row_cell_rewrite.hpp"
#include "sql/encoding/row_codec.hpp"
#include "sql/eval/column_map.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/parser/expr_walk.hpp"
#include "sql/schema/column_refs.hpp"
#include "sql/schema/column_values.hpp"
#include "sql/write/insert_row.hpp"

namespace dz::sql {

namespace {

std::optional<size_t> stored_slot(const TableSchema& table, size_t column) {
  for (size_t v = 0; v < table.value_columns.size(); ++v) {
    if (table.value_columns[v] == column) return table.value_physical_positions[v];
  }
  return std::nullopt;
}

// The columns `e` reads, or none when a name is not plainly one of the
// table's own columns.
std::optional<std::vector<size_t>> columns_read(const TableSchema& table, const Expr& e) {
  if (expr_contains_subquery(e)) return std::nullopt;
  std::vector<size_t> out;
  bool plain = true;
  walk_operands(e, [&](const Expr& node) {
    std::optional<size_t> p;
    if (const auto* c = node.as<expr::Column>()) {
      p = table.find_column(c->name);
    } else if (const auto* q = node.as<expr::QualifiedColumn>()) {
      if (str_to_ascii_lowercase(q->table) == str_to_ascii_lowercase(table.name)) p = table.find_column(q->column);
    } else {
      return WalkStep::Descend;
    }
    if (!p) {
      plain = false;
      return WalkStep::Stop;
    }
    out.push_back(*p);
    return WalkStep::Descend;
  });
  if (!plain) return std::nullopt;
  return out;
}

Result<void, SqlError> patch_cell(RowBytes& row, std::vector<uint8_t>& spare, size_t slot, const Value& value) {
  const RowHeader header = DZ_TRY(read_row_header(row.bytes));
  const RowCellPosition at = DZ_TRY(locate_row_cell(row.bytes, slot));
  if (at.state == RowCellPosition::State::Cell && DZ_TRY(overwrite_cell_at(row.bytes, at.pos, header.fixed_width, value))) {
    return {};
  }
  if (row.owned == nullptr) return fail(SqlError::invalid_value("fixed-width UPDATE changed the encoded row length"));
  DZ_TRY(rewrite_row_with_cell(row.bytes, slot, value, spare));
  row.owned->swap(spare);
  row.bytes = *row.owned;
  return {};
}

}  // namespace

Result<std::optional<EncodedRowPlan>, SqlError> plan_encoded_row_update(
    const TableSchema& table, std::span<const std::pair<std::string, Expr>> assignments) {
  using Out = std::optional<EncodedRowPlan>;
  EncodedRowPlan plan;
  std::vector<bool> loaded(table.columns.size(), false);
  for (uint16_t k : table.primary_key) loaded[k] = true;
  std::vector<size_t> reads;
  for (const auto& [name, e] : assignments) {
    const std::optional<uint16_t> p = table.find_column(name);
    if (p && u16_slice_contains(table.primary_key, *p)) return Out();
  }
  for (const auto& [name, e] : assignments) {
    const std::optional<uint16_t> p = table.find_column(name);
    if (!p) return fail(SqlError::column_not_found(name));
    if (table.columns[*p].generated_kind) return fail(SqlError::cannot_update_generated_column(table.columns[*p].name));
    const std::optional<size_t> slot = stored_slot(table, *p);
    if (!slot) return fail(SqlError::column_not_found(name));
    plan.assignments.push_back(AssignmentPlan{&e, *p, *slot});
    loaded[*p] = true;
    const auto read = columns_read(table, e);
    if (!read) return Out();
    reads.insert(reads.end(), read->begin(), read->end());
  }
  for (size_t c = 0; c < table.columns.size(); ++c) {
    const ColumnDef& col = table.columns[c];
    if (!col.generated_kind) continue;
    plan.has_generated = true;
    if (!col.generated_expr) return Out();
    const auto read = columns_read(table, **col.generated_expr);
    if (!read) return Out();
    reads.insert(reads.end(), read->begin(), read->end());
    if (!col.is_virtual()) {
      const std::optional<size_t> slot = stored_slot(table, c);
      if (!slot) return Out();
      plan.generated.push_back(ColumnLoad{c, *slot});
    }
  }
  sort_unique_positions(reads);
  for (size_t c : reads) {
    // A VIRTUAL column is not stored: the bytes cannot answer it.
    if (table.columns[c].is_virtual()) return Out();
    if (loaded[c]) continue;
    const std::optional<size_t> slot = stored_slot(table, c);
    if (!slot) return Out();
    plan.loads.push_back(ColumnLoad{c, *slot});
    loaded[c] = true;
  }
  return Out(std::move(plan));
}

Result<void, SqlError> load_encoded_row(const EncodedRowPlan& plan, const TableSchema& table,
                                        std::span<const uint8_t> key, std::span<const uint8_t> row, Row& working) {
  // A one-column key, the common one, goes straight into its column.
  if (table.primary_key.size() == 1) {
    working[table.primary_key[0]] = DZ_TRY(decode_key_value(key)).value;
  } else if (!table.primary_key.empty()) {
    std::vector<Value> key_values = DZ_TRY(decode_key(key, table.primary_key.size()));
    for (size_t i = 0; i < key_values.size(); ++i) working[table.primary_key[i]] = std::move(key_values[i]);
  }
  auto load = [&](size_t column, size_t slot) -> Result<void, SqlError> {
    const RowColumn cell = DZ_TRY(decode_row_column(row, slot));
    if (cell.state == RowColumn::State::Cell) working[column] = DZ_TRY(cell_ref_to_value(cell.cell));
    return {};
  };
  for (const AssignmentPlan& a : plan.assignments) DZ_TRY(load(a.column, a.slot));
  for (const ColumnLoad& l : plan.loads) DZ_TRY(load(l.column, l.slot));
  return {};
}

Result<void, SqlError> apply_encoded_row_update(const EncodedRowPlan& plan, const TableSchema& table, Row& working,
                                                RowBytes& row, std::vector<uint8_t>& spare,
                                                const EvalSession& session, std::optional<SqlError>& not_null) {
  // Most SET lists are short enough to hold their values without an
  // allocation per row.
  absl::InlinedVector<Value, 4> values;
  values.reserve(plan.assignments.size());
  for (const AssignmentPlan& a : plan.assignments) {
    Value v = DZ_TRY(eval_expr_with_session(*a.expr, EvalContext{session}));
    if (!v.is_null()) v = DZ_TRY(coerce_to_column_type(std::move(v), table.columns[a.column].data_type, table.is_strict()));
    values.push_back(std::move(v));
  }
  // Every SET item read the old row; the new one holds the last assignment
  // of each column.
  for (size_t i = 0; i < plan.assignments.size(); ++i) working[plan.assignments[i].column] = std::move(values[i]);
  if (plan.has_generated) DZ_TRY(compute_generated_columns(table, working, session));
  for (const ColumnDef& col : table.columns) {
    if (col.nullable || !working[col.position].is_null()) continue;
    bool written = col.generated_kind.has_value();
    for (const AssignmentPlan& a : plan.assignments) written = written || a.column == col.position;
    if (!written) continue;
    if (!not_null) not_null = SqlError::not_null_violation(col.name);
    return {};
  }
  for (size_t i = 0; i < plan.assignments.size(); ++i) {
    const AssignmentPlan& a = plan.assignments[i];
    bool later = false;
    for (size_t j = i + 1; j < plan.assignments.size(); ++j) later = later || plan.assignments[j].column == a.column;
    if (!later) DZ_TRY(patch_cell(row, spare, a.slot, working[a.column]));
  }
  for (const ColumnLoad& g : plan.generated) DZ_TRY(patch_cell(row, spare, g.slot, working[g.column]));
  return {};
}

EvalSession row_session(const EvalSession& base, const TableSchema& table, const Row& working) {
  EvalSession session = base;
  session.columns = &table.ensure_column_map();
  session.row = working;
  return session;
}

}  // namespace dz::sql
