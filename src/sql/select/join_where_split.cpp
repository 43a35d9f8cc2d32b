#include "sql/select/join_where_split.hpp"

#include "sql/access/access_path.hpp"
#include "sql/eval/binary_op.hpp"
#include "sql/eval/volatility.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/parser/expr_walk.hpp"
#include "sql/select/output_columns.hpp"

namespace dz::sql {

std::optional<size_t> resolved_position(const ColumnMap& map, const Expr& e) {
  const auto* c = e.as<expr::Column>();
  const auto* q = e.as<expr::QualifiedColumn>();
  if (c == nullptr && q == nullptr) return std::nullopt;
  const Result<size_t, SqlError> at =
      c != nullptr ? map.resolve(str_to_ascii_lowercase(c->name)) : map.resolve_qualified(str_to_ascii_lowercase(q->table), str_to_ascii_lowercase(q->column));
  if (!at) return std::nullopt;
  return *at;
}

namespace {

// An operand whose value is read, not computed: a literal, a parameter or
// a column that resolves to one combined position; `other_source` is set
// when that column is not the driving table's.
bool read_operand(const Expr& e, const ColumnMap& combined, size_t driving_width, bool& other_source) {
  if (e.as<expr::Literal>() != nullptr || e.as<expr::Parameter>() != nullptr) return true;
  const std::optional<size_t> at = resolved_position(combined, e);
  if (!at) return false;
  other_source = other_source || *at >= driving_width;
  return true;
}

// A condition whose evaluation cannot fail: a comparison, IS [NOT] NULL,
// BETWEEN or [NOT] IN list of read operands, or AND, OR and NOT of such
// conditions (their operands are truth values or NULL). `other` is set
// when it reads a column that is not the driving table's.
bool quiet_condition(const Expr& e, const ColumnMap& combined, size_t driving_width, bool& other) {
  auto operand = [&](const Expr& x) { return read_operand(x, combined, driving_width, other); };
  auto condition = [&](const Expr& x) { return quiet_condition(x, combined, driving_width, other); };
  if (const auto* b = e.as<expr::BinaryOp>()) {
    if (b->op == BinaryOperator::And || b->op == BinaryOperator::Or) return condition(*b->left) && condition(*b->right);
    return is_comparison(b->op) && operand(*b->left) && operand(*b->right);
  }
  if (const auto* u = e.as<expr::UnaryOp>()) return u->op == UnaryOperator::Not && condition(*u->expr);
  if (const auto* n = e.as<expr::IsNull>()) return operand(*n->expr);
  if (const auto* n = e.as<expr::IsNotNull>()) return operand(*n->expr);
  if (const auto* n = e.as<expr::Between>()) return operand(*n->expr) && operand(*n->low) && operand(*n->high);
  if (const auto* n = e.as<expr::InList>()) {
    if (!operand(*n->expr)) return false;
    for (const Expr& item : n->list) {
      if (!operand(item)) return false;
    }
    return true;
  }
  return false;
}

// A conjunct of a one-table WHERE that its read may test as the single-table
// road tests its WHERE: every column reference resolves, and it holds no
// subquery, aggregate or volatile call (testing it again on the rows kept
// gives the same answer).
bool read_testable(const Expr& e, const ColumnMap& columns) {
  if (expr_contains_subquery(e) || expr_contains_aggregate(e, true)) return false;
  std::optional<std::string> volatile_call;
  find_volatile_call(e, volatile_call);
  if (volatile_call) return false;
  bool resolved = true;
  walk_operands(e, [&](const Expr& node) {
    if (node.as<expr::Column>() == nullptr && node.as<expr::QualifiedColumn>() == nullptr) return WalkStep::Descend;
    resolved = resolved && resolved_position(columns, node).has_value();
    return resolved ? WalkStep::Skip : WalkStep::Stop;
  });
  return resolved;
}

// A conjunct whose evaluation cannot fail; `driving_only` tells whether it
// reads only the driving table.
bool quiet_conjunct(const Expr& e, const ColumnMap& combined, size_t driving_width, bool& driving_only) {
  bool other = false;
  const bool quiet = quiet_condition(e, combined, driving_width, other);
  driving_only = !other;
  return quiet;
}

}  // namespace

bool condition_cannot_fail(const Expr& e, const ColumnMap& combined) {
  bool other = false;
  return quiet_condition(e, combined, SIZE_MAX, other);
}

std::pair<std::vector<Expr>, std::vector<Expr>> split_driving_conjuncts(const SelectStmt& s,
                                                                        std::span<const JoinKeyPlan> key_plans,
                                                                        std::span<const ColumnDef> combined,
                                                                        size_t driving_width) {
  std::pair<std::vector<Expr>, std::vector<Expr>> out;
  if (!s.where_clause) return out;
  const std::vector<const Expr*> conjuncts = split_conjuncts(**s.where_clause);
  bool pushable = true;
  for (const JoinClause& j : s.joins) {
    pushable = pushable && (j.join_type == JoinType::Inner || j.join_type == JoinType::Left ||
                            j.join_type == JoinType::Cross);
  }
  for (const JoinKeyPlan& kp : key_plans) pushable = pushable && kp.no_residual;
  const ColumnMap map = column_map_of(combined);
  const size_t width = driving_width;
  std::vector<bool> driving(conjuncts.size());
  // Over one table the read tests the conjuncts without subqueries as the
  // single-table road tests its WHERE, under the key bounds they give
  // (expressions of parameters included), and the others run on the rows
  // it keeps: a condition on a row the bounds exclude is not evaluated.
  const bool alone = s.joins.empty();
  for (size_t i = 0; i < conjuncts.size() && pushable; ++i) {
    bool only = false;
    const bool quiet = quiet_conjunct(*conjuncts[i], map, width, only);
    driving[i] = alone ? read_testable(*conjuncts[i], map) : quiet && only;
    pushable = quiet || alone;
  }
  for (size_t i = 0; i < conjuncts.size(); ++i) {
    (pushable && driving[i] ? out.first : out.second).push_back(*conjuncts[i]);
  }
  return out;
}

std::optional<Expr> driving_filter(const SelectStmt& s, std::span<const ColumnDef> combined,
                                   std::span<const size_t> starts) {
  std::vector<JoinKeyPlan> key_plans;
  for (size_t k = 0; k < s.joins.size() && k + 1 < starts.size(); ++k) {
    const JoinClause& join = s.joins[k];
    const size_t end = k + 2 < starts.size() ? starts[k + 2] : combined.size();
    key_plans.push_back(plan_join_keys(join.on_clause ? &**join.on_clause : nullptr, combined.first(end), starts[k + 1]));
  }
  const size_t width = starts.size() > 1 ? starts[1] : combined.size();
  return conjoin(split_driving_conjuncts(s, key_plans, combined, width).first);
}

}  // namespace dz::sql
