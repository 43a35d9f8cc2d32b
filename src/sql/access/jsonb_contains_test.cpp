#include "sql/access/jsonb_contains_test.hpp"

#include "sql/access/row_decoding.hpp"
#include "sql/json/contains.hpp"
#include "sql/schema/stored_eval.hpp"
#include "sql/select/expr_properties.hpp"

namespace dz::sql {

Result<JsonbContainsTest::Verdict, SqlError> JsonbContainsTest::test(std::span<const uint8_t> row,
                                                                     const CancelFlag* cancel) const {
  const RowColumn c = DZ_TRY(decode_row_column(row, row_slot));
  if (c.state == RowColumn::State::Missing) return Verdict::Undecided;
  if (c.state == RowColumn::State::Null) return Verdict::Fails;
  if (c.cell.kind() != ValueKind::Jsonb) return Verdict::Undecided;
  bool contained;
  if (cancel != nullptr && !cancel->empty()) {
    if (cancel->is_cancelled()) return fail(SqlError::interrupted());
    CancelProbe probe(cancel);
    contained = DZ_TRY(jsonb_contains_cancellable(c.cell.payload, constant.as_bytes(), probe));
  } else {
    contained = DZ_TRY(jsonb_contains(c.cell.payload, constant.as_bytes()));
  }
  return contained ? Verdict::Holds : Verdict::Fails;
}

std::optional<JsonbContainsTest> jsonb_contains_test_for(const TableSchema& table, size_t position,
                                                         const Value& constant) {
  if (!constant.is(ValueKind::Jsonb) || position >= table.columns.size()) return std::nullopt;
  const ColumnDef& column = table.columns[position];
  if (!column.data_type.is(ValueKind::Jsonb) || column.is_virtual()) return std::nullopt;
  for (size_t j = 0; j < table.value_columns.size(); ++j) {
    if (table.value_columns[j] == position) return JsonbContainsTest{constant, table.value_physical_positions[j]};
  }
  return std::nullopt;
}

std::optional<JsonbContainsTest> build_jsonb_contains_test(const Expr& where, const TableSchema& table) {
  const auto* op = where.as<expr::BinaryOp>();
  if (op == nullptr || op->op != BinaryOperator::JsonContains) return std::nullopt;
  const auto* col = op->left->as<expr::Column>();
  if (col == nullptr) return std::nullopt;
  const auto position = table.find_column(col->name);
  if (!position || !expr_is_row_independent(*op->right)) return std::nullopt;
  auto v = eval_const_expr(*op->right, nullptr);
  if (!v) return std::nullopt;
  return jsonb_contains_test_for(table, *position, *v);
}

}  // namespace dz::sql
