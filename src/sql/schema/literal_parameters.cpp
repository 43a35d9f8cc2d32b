// Whether the connection may turn a literal INSERT's values into parameters.
// A stored expression that names a parameter would read the values bound
// for the statement, and a subquery in one may be prepared against them, so
// while the catalog holds either (or an enabled trigger, which may read the
// statement) the INSERT runs on its caller's text.
#include "sql/schema/schema.hpp"
#include "sql/schema/stored_expr.hpp"

namespace dz::sql {

namespace {

bool is_parameter_or_subquery(const Expr& e) {
  if (e.as<expr::Parameter>() || e.as<expr::InSubquery>() || e.as<expr::Exists>() || e.as<expr::ScalarSubquery>()) {
    return true;
  }
  const auto* q = e.as<expr::Quantified>();
  return q != nullptr && q->right.kind == QuantifiedOperand::Kind::Subquery;
}

bool holds_parameter_or_subquery(const Expr& e) { return find_expr_node(e, is_parameter_or_subquery) != nullptr; }

bool holds_parameter_or_subquery(const std::optional<Box<Expr>>& e) {
  return e.has_value() && holds_parameter_or_subquery(**e);
}

bool table_blocks_literal_parameters(const TableSchema& table) {
  for (const ColumnDef& c : table.columns) {
    if (holds_parameter_or_subquery(c.default_expr) || holds_parameter_or_subquery(c.generated_expr) ||
        holds_parameter_or_subquery(c.check_expr)) {
      return true;
    }
  }
  for (const TableCheckConstraint& check : table.check_constraints) {
    if (holds_parameter_or_subquery(*check.expr)) return true;
  }
  for (const IndexDef& index : table.indexes) {
    if (holds_parameter_or_subquery(index.predicate_expr)) return true;
    for (const IndexKeyItem& key : index.keys) {
      const auto* computed = std::get_if<ExpressionKey>(&key);
      if (computed != nullptr && holds_parameter_or_subquery(*computed->expr)) return true;
    }
  }
  return false;
}

}  // namespace

bool Schema::blocks_literal_parameters() const {
  for (const auto& [table, list] : triggers) {
    for (const TriggerDef& t : list) {
      if (t.enabled) return true;
    }
  }
  for (const auto& [name, table] : tables) {
    if (table_blocks_literal_parameters(table)) return true;
  }
  return false;
}

}  // namespace dz::sql
