#include "sql/compiled/dml_support.hpp"

#include "sql/access/access_path.hpp"
#include "sql/access/key_values.hpp"
#include "sql/compiled/cacheability.hpp"
#include "sql/compiled/compiled_key.hpp"
#include "sql/datetime/zones.hpp"
#include "sql/encoding/key_codec.hpp"

namespace dz::sql {

namespace {

void optional_context_free(const std::optional<Box<Expr>>& e, bool& flag) {
  if (e) expr_is_context_free(**e, flag);
}

// A column reference naming one of the table's primary-key columns (the
// qualifier is not looked at, as the planner does not look at it).
bool names_key_column(const Expr& e, const TableSchema& table) {
  std::optional<uint16_t> position;
  if (const auto* c = e.as<expr::Column>()) position = table.find_column(c->name);
  if (const auto* q = e.as<expr::QualifiedColumn>()) position = table.find_column(q->column);
  return position && u16_slice_contains(table.primary_key, *position);
}

bool is_operand(const Expr& e) { return e.as<expr::Literal>() != nullptr || e.as<expr::Parameter>() != nullptr; }

// `key column = operand` in either order.
bool is_key_equality(const Expr& conjunct, const TableSchema& table) {
  const auto* op = conjunct.as<expr::BinaryOp>();
  if (op == nullptr || op->op != BinaryOperator::Eq) return false;
  return (names_key_column(*op->left, table) && is_operand(*op->right)) ||
         (names_key_column(*op->right, table) && is_operand(*op->left));
}

}  // namespace

const TableSchema* compilable_write_target(const Schema& schema, std::string_view written, bool no_referencing_keys) {
  if (schema.legacy_volatile_note) return nullptr;
  const std::string folded = str_to_ascii_lowercase(written);
  if (schema.matviews.contains(folded) || schema.view(folded) != nullptr) return nullptr;
  const TableSchema* table = schema.table(folded);
  if (table == nullptr) return nullptr;
  for (std::string_view name : {std::string_view(folded), std::string_view(table->name)}) {
    for (const TriggerDef& t : schema.triggers_of_table(name)) {
      if (t.enabled) return nullptr;
    }
  }
  if (no_referencing_keys && !schema.fk_children(table->name).empty()) return nullptr;
  return table;
}

bool table_expressions_context_free(const TableSchema& table) {
  bool flag = true;
  for (const ColumnDef& c : table.columns) {
    optional_context_free(c.default_expr, flag);
    optional_context_free(c.generated_expr, flag);
    optional_context_free(c.check_expr, flag);
    if ((c.default_sql && !c.default_expr) || (c.generated_sql && !c.generated_expr) ||
        (c.check_sql && !c.check_expr)) {
      return false;
    }
  }
  for (const TableCheckConstraint& check : table.check_constraints) expr_is_context_free(*check.expr, flag);
  for (const IndexDef& index : table.indexes) {
    if (index.has_predicate() && !index.predicate_expr) return false;
    optional_context_free(index.predicate_expr, flag);
    for (const IndexKeyItem& item : index.keys) {
      if (const auto* e = std::get_if<ExpressionKey>(&item)) expr_is_context_free(*e->expr, flag);
    }
  }
  return flag;
}

bool write_is_context_free(const Statement& stmt, const TableSchema& table) {
  bool flag = true;
  statement_visit_context_free(stmt, flag);
  return flag && table_expressions_context_free(table);
}

std::optional<BoundKey> bind_write_key(const TableSchema& table, std::string_view written, const Expr& where) {
  if (table.primary_key.empty()) return std::nullopt;
  const PrimaryKeyTarget target{std::string(written), table, [](std::string_view) { return false; }};
  std::optional<std::vector<KeyOperand>> operands = bind_primary_key_equalities(target, where);
  if (!operands) return std::nullopt;
  const std::vector<const Expr*> conjuncts = split_conjuncts(where);
  bool exact = conjuncts.size() == table.primary_key.size();
  for (const Expr* c : conjuncts) exact = exact && is_key_equality(*c, table);
  return BoundKey{std::move(*operands), exact};
}

SqlError read_only_write_refusal() {
  return SqlError::unsupported("cannot execute mutating statement inside a read-only transaction");
}

Result<std::optional<std::vector<uint8_t>>, SqlError> encode_bound_key(std::span<const KeyOperand> operands,
                                                                      const TableSchema& table,
                                                                      std::span<const Value> params) {
  using Out = std::optional<std::vector<uint8_t>>;
  std::vector<uint8_t> key;
  for (size_t i = 0; i < operands.size(); ++i) {
    std::optional<Value> computed;
    const Value* v = DZ_TRY(key_operand_value(operands[i], params, computed));
    if (v == nullptr) return Out();
    const DataType& type = table.columns[table.primary_key[i]].data_type;
    // The common case needs no conversion: an INTEGER for an INTEGER key.
    if (type.is(ValueKind::Integer) && v->is(ValueKind::Integer)) {
      encode_key_value(key, *v);
      continue;
    }
    auto converted = coerce_key_value(type, BinaryOperator::Eq, *v);
    // Only an exact conversion makes a key; a tightened operator means the
    // value has no equal in the column's type.
    if (!converted || converted->op != BinaryOperator::Eq) return Out();
    encode_key_value(key, converted->value);
  }
  return Out(std::move(key));
}

WriteContext compiled_write_context(GeneralExecutor& conn, txn::WriteTxn& txn, std::span<const Value> params,
                                    const CancelFlag& cancel) {
  return WriteContext{txn, conn.write_schema(), params, datetime_session_time_zone(), &cancel};
}

Result<ExecutionResult, SqlError> end_compiled_write(Result<ExecutionResult, SqlError> result,
                                                     const CancelFlag& cancel) {
  if (result && cancel.is_cancelled()) return fail(SqlError::interrupted());
  return result;
}

}  // namespace dz::sql
