#include "sql/schema/stored_expr.hpp"

#include <algorithm>
#include <vector>


namespace dz::sql {

namespace {

// Collects every expression reachable from statements into a work list, so
// that long operator chains are walked without deep recursion; only nested
// query bodies recurse, and the parser bounds their depth.
class NodeSearch {
 public:
  explicit NodeSearch(const ExprPredicate& match) : match_(match) {}

  const Expr* run(const Expr& root) {
    push(root);
    while (!work_.empty()) {
      const Expr* e = work_.back();
      work_.pop_back();
      if (match_(*e)) return e;
      // Children go on the stack in reverse so that they come off left to right.
      const size_t mark = work_.size();
      visit(*e);
      std::reverse(work_.begin() + static_cast<std::ptrdiff_t>(mark), work_.end());
    }
    return nullptr;
  }

 private:
  void push(const Expr& e) { work_.push_back(&e); }
  void push(const std::optional<Box<Expr>>& e) {
    if (e) push(**e);
  }
  void push(const std::vector<Expr>& list) {
    for (const Expr& e : list) push(e);
  }
  void push_order(const std::vector<OrderByItem>& items) {
    for (const OrderByItem& item : items) push(*item.expr);
  }
  void push_columns(const std::vector<SelectColumn>& cols) {
    for (const SelectColumn& c : cols) push(c.expr);
  }
  void push_window(const WindowSpec& w) {
    push(w.partition_by);
    push_order(w.order_by);
    if (w.frame) {
      push(w.frame->start.offset);
      if (w.frame->end) push(w.frame->end->offset);
    }
  }

  void walk(const SelectStmt& s) {
    push_columns(s.columns);
    if (s.from_subquery) walk(*(*s.from_subquery)->query);
    if (s.from_args) push(*s.from_args);
    if (s.from_json_table) push(*(*s.from_json_table)->source);
    for (const JoinClause& j : s.joins) {
      if (j.table.args) push(*j.table.args);
      if (j.subquery) walk(*(*j.subquery)->query);
      push(j.on_clause);
    }
    push(s.where_clause);
    push_order(s.order_by);
    push(s.limit);
    push(s.offset);
    push(s.group_by);
    push(s.having);
  }
  void walk(const SelectQuery& q) {
    for (const CteDefinition& cte : q.ctes) walk(cte.body);
    walk(q.body);
  }
  void walk(const SelectBody& b) {
    std::visit([this](const auto& boxed) { walk(*boxed); }, b.v);
  }
  void walk(const CompoundSelect& c) {
    walk(*c.left);
    walk(*c.right);
    push_order(c.order_by);
    push(c.limit);
    push(c.offset);
  }
  void walk(const InsertStmt& s) {
    for (const auto& row : s.source.rows) push(row);
    if (s.source.select) walk(**s.source.select);
    if (s.on_conflict) {
      for (const auto& [name, e] : s.on_conflict->action.assignments) push(e);
      push(s.on_conflict->action.where_clause);
    }
    if (s.returning) push_columns(*s.returning);
  }
  void walk(const UpdateStmt& s) {
    for (const auto& [name, e] : s.assignments) push(e);
    push(s.where_clause);
    if (s.returning) push_columns(*s.returning);
  }
  void walk(const DeleteStmt& s) {
    push(s.where_clause);
    if (s.returning) push_columns(*s.returning);
  }

  // Queues the node's operands and the expressions of its subqueries.
  void visit(const Expr& e) {
    using namespace expr;
    std::visit(
        [this](const auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, BinaryOp> || std::is_same_v<T, IsDistinctFrom>) {
            push(*n.left);
            push(*n.right);
          } else if constexpr (std::is_same_v<T, UnaryOp> || std::is_same_v<T, IsNull> ||
                               std::is_same_v<T, IsNotNull> || std::is_same_v<T, Cast> ||
                               std::is_same_v<T, Collate> || std::is_same_v<T, InSet>) {
            push(*n.expr);
          } else if constexpr (std::is_same_v<T, Function>) {
            push(n.args);
            push(n.filter);
          } else if constexpr (std::is_same_v<T, InSubquery>) {
            push(*n.expr);
            walk(*n.subquery);
          } else if constexpr (std::is_same_v<T, Exists> || std::is_same_v<T, ScalarSubquery>) {
            walk(*n.subquery);
          } else if constexpr (std::is_same_v<T, InList>) {
            push(*n.expr);
            push(n.list);
          } else if constexpr (std::is_same_v<T, Between>) {
            push(*n.expr);
            push(*n.low);
            push(*n.high);
          } else if constexpr (std::is_same_v<T, Like>) {
            push(*n.expr);
            push(*n.pattern);
            push(n.escape);
          } else if constexpr (std::is_same_v<T, Case>) {
            push(n.operand);
            for (const auto& [when, then] : n.conditions) {
              push(when);
              push(then);
            }
            push(n.else_result);
          } else if constexpr (std::is_same_v<T, Coalesce>) {
            push(n.args);
          } else if constexpr (std::is_same_v<T, ArrayLiteral>) {
            push(n.elements);
          } else if constexpr (std::is_same_v<T, WindowFunction>) {
            push(n.args);
            push_window(n.spec);
          } else if constexpr (std::is_same_v<T, Quantified>) {
            push(*n.left);
            if (n.right.subquery) walk(**n.right.subquery);
            if (n.right.array) push(**n.right.array);
          }
        },
        e.v);
  }

  const ExprPredicate& match_;
  std::vector<const Expr*> work_;
};

}  // namespace

const Expr* find_expr_node(const Expr& root, const ExprPredicate& match) { return NodeSearch(match).run(root); }

bool contains_runtime_bound_column(const Expr& e) {
  return find_expr_node(e, [](const Expr& n) {
           return n.as<expr::BoundColumn>() != nullptr || n.as<expr::InputRef>() != nullptr;
         }) != nullptr;
}

}  // namespace dz::sql
