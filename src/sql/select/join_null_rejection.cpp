#include "sql/select/join_null_rejection.hpp"

#include <algorithm>
#include <vector>

#include "sql/access/access_path.hpp"
#include "sql/eval/binary_op.hpp"
#include "sql/select/join_where_split.hpp"
#include "sql/select/output_columns.hpp"

namespace dz::sql {

namespace {

// The combined positions of one item's columns: [first, end).
struct ItemSpan {
  size_t first = 0;
  size_t end = 0;
};

// Whether a value is NULL whenever the item's columns are: one of its
// columns. (The conjuncts taken are those that cannot fail, whose operands
// are columns, constants and COALESCE, which may give a value for NULL.)
bool null_with_item(const Expr& e, const ColumnMap& map, ItemSpan item) {
  const std::optional<size_t> at = resolved_position(map, e);
  return at && *at >= item.first && *at < item.end;
}

// Whether a WHERE conjunct is never true on a row whose item columns are
// all NULL: it is NULL or false there.
bool rejects_null_item(const Expr& c, const ColumnMap& map, ItemSpan item) {
  auto nulled = [&](const Expr& e) { return null_with_item(e, map, item); };
  if (const auto* b = c.as<expr::BinaryOp>(); b != nullptr && is_comparison(b->op)) {
    return nulled(*b->left) || nulled(*b->right);
  }
  if (const auto* n = c.as<expr::IsNotNull>()) return nulled(*n->expr);
  if (const auto* u = c.as<expr::UnaryOp>(); u != nullptr && u->op == UnaryOperator::Not) {
    const auto* n = u->expr->as<expr::IsNull>();
    return n != nullptr && nulled(*n->expr);
  }
  if (const auto* b = c.as<expr::Between>()) return nulled(*b->expr);
  // An empty list holds no value, and `NULL NOT IN ()` is true.
  if (const auto* in = c.as<expr::InList>()) return !in->list.empty() && nulled(*in->expr);
  // A subquery's values, computed before the join is planned.
  if (const auto* in = c.as<expr::InSet>()) {
    return (!in->negated || !in->values.empty() || in->has_null) && nulled(*in->expr);
  }
  if (const auto* l = c.as<expr::Like>()) return nulled(*l->expr);
  return false;
}

// Whether a WHERE conjunct cannot fail on a row whose item columns are all
// NULL: one that cannot fail on any row, or a LIKE of such a column with a
// pattern and escape that are read, not computed (a NULL operand is
// answered before the pattern is looked at). A LIKE may fail on the other
// rows; it meets the same rows, in the same order, after the change.
bool quiet_on_null_item(const Expr& c, const ColumnMap& map, ItemSpan item) {
  if (condition_cannot_fail(c, map)) return true;
  const auto* l = c.as<expr::Like>();
  if (l == nullptr || !null_with_item(*l->expr, map, item)) return false;
  auto read = [&](const Expr& e) {
    return e.as<expr::Literal>() != nullptr || e.as<expr::Parameter>() != nullptr ||
           resolved_position(map, e).has_value();
  };
  return read(*l->pattern) && (!l->escape || read(**l->escape));
}

}  // namespace

std::optional<SelectStmt> null_rejected_left_joins(const SelectStmt& s, std::span<const ColumnDef> combined,
                                                   std::span<const size_t> starts) {
  if (!s.where_clause || starts.size() != s.joins.size() + 1) return std::nullopt;  // restriction 1
  const bool lefts = std::any_of(s.joins.begin(), s.joins.end(), [](const JoinClause& j) {
    return j.join_type == JoinType::Left;
  });
  const bool outer = std::any_of(s.joins.begin(), s.joins.end(), [](const JoinClause& j) {
    return j.join_type == JoinType::Right || j.join_type == JoinType::FullOuter;
  });
  if (!lefts || outer) return std::nullopt;  // restriction 1
  const ColumnMap map = column_map_of(combined);
  const std::vector<const Expr*> where = split_conjuncts(**s.where_clause);
  std::optional<SelectStmt> out;
  for (size_t k = 1; k < starts.size(); ++k) {
    if (s.joins[k - 1].join_type != JoinType::Left) continue;
    const ItemSpan item{starts[k], k + 1 < starts.size() ? starts[k + 1] : combined.size()};
    const bool rejected = std::any_of(where.begin(), where.end(), [&](const Expr* c) {
      return rejects_null_item(*c, map, item);
    });
    const bool quiet = std::all_of(where.begin(), where.end(), [&](const Expr* c) {
      return quiet_on_null_item(*c, map, item);
    });
    if (!rejected) continue;  // restriction 2
    if (!quiet) continue;     // restriction 3
    if (!out) out = s;
    out->joins[k - 1].join_type = JoinType::Inner;
  }
  return out;
}

}  // namespace dz::sql
