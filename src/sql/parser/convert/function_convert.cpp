// Function calls: argument lists, DISTINCT and FILTER, OVER windows, and the
// calls that have a node of their own (COUNT(*), COALESCE, IIF, NULLIF).
#include <string>

#include "sql/parser/convert/convert_internal.hpp"
#include "sql/parser/convert/tree_visit.hpp"

namespace dz::sql::conv {
namespace {

struct CallArgs {
  std::vector<Expr> args;
  bool count_star = false;
};

R<CallArgs> convert_aggregate_call(Conv& c, const std::string& name, const Node* list) {
  CallArgs out;
  for (const Node* arg : list->kids) {
    switch (arg->kind) {
      case NodeKind::NamedArg:
      case NodeKind::QualifiedWildcard:
        return fail(SqlError::unsupported("function arg type in " + name));
      case NodeKind::Wildcard:
        if (name != "COUNT" || list->kids.size() != 1)
          return fail(SqlError::unsupported("wildcard must be the sole argument of COUNT, got " + name));
        out.count_star = true;
        break;
      default:
        out.args.push_back(DZ_TRY(convert_expr(c, arg)));
        break;
    }
  }
  return out;
}

R<WindowFrameBound> convert_frame_bound(Conv& c, const Node* b) {
  WindowFrameBound out;
  const std::string& t = b->text;
  if (t == "CURRENT ROW") {
    out.kind = WindowFrameBound::Kind::CurrentRow;
  } else if (t == "UNBOUNDED PRECEDING") {
    out.kind = WindowFrameBound::Kind::UnboundedPreceding;
  } else if (t == "UNBOUNDED FOLLOWING") {
    out.kind = WindowFrameBound::Kind::UnboundedFollowing;
  } else {
    out.kind = t == "PRECEDING" ? WindowFrameBound::Kind::Preceding : WindowFrameBound::Kind::Following;
    out.offset = Box<Expr>(DZ_TRY(convert_expr(c, b->kid(0))));
  }
  return out;
}

}  // namespace

R<WindowSpec> convert_window_spec(Conv& c, const Node* spec) {
  if (spec->kid(0)) return fail(SqlError::unsupported("named base windows"));
  WindowSpec out;
  if (const Node* part = spec->kid(1)) out.partition_by = DZ_TRY(convert_expr_list(c, part->kids));
  if (const Node* order = spec->kid(2)) out.order_by = DZ_TRY(convert_order_by_list(c, order));
  if (const Node* frame = spec->kid(3)) {
    if (frame->text == "GROUPS") return fail(SqlError::unsupported("GROUPS window frame"));
    WindowFrame f;
    f.units = frame->text == "ROWS" ? WindowFrameUnits::Rows : WindowFrameUnits::Range;
    f.start = DZ_TRY(convert_frame_bound(c, frame->kid(0)));
    if (const Node* end = frame->kid(1)) {
      f.end = DZ_TRY(convert_frame_bound(c, end));
    } else {
      f.end = WindowFrameBound{WindowFrameBound::Kind::CurrentRow, std::nullopt};
    }
    out.frame = std::move(f);
  }
  return out;
}

}  // namespace dz::sql::conv

namespace dz::sql {

bool is_aggregate_function_name(std::string_view name, size_t n) {
  if (name == "COUNT" || name == "SUM" || name == "AVG" || name == "JSON_AGG" || name == "JSONB_AGG") return true;
  if (name == "MIN" || name == "MAX") return n == 1;
  if (name == "JSON_OBJECT_AGG" || name == "JSONB_OBJECT_AGG") return n == 2;
  return false;
}

}  // namespace dz::sql

namespace dz::sql::conv {

R<Expr> convert_function_call(Conv& c, const Node* call) {
  std::string name = upper_ascii(object_name(call->kid(0)));
  const Node* args_node = call->kid(1);
  const Node* filter_node = call->kid(2);
  const Node* over = call->kid(3);
  bool capable = over && (name == "LAG" || name == "LEAD" || name == "FIRST_VALUE" || name == "LAST_VALUE");

  if (!call->text.empty() && !(call->text == "RESPECT NULLS" && capable))
    return fail(SqlError::unsupported("function NULL treatment"));
  if (call->kid(4)) return fail(SqlError::unsupported("WITHIN GROUP"));

  CallArgs args;
  bool distinct = false;
  if (args_node) {
    const Node* list = args_node->kid(0);
    if (list->kids.size() == 1 && list->kids[0]->kind == NodeKind::Query)
      return fail(SqlError::unsupported("subquery in function"));
    // Clauses inside the argument list, in the order the grammar reads them.
    if (args_node->kid(1)) return fail(SqlError::unsupported("function argument ORDER BY"));
    if (args_node->kid(2)) return fail(SqlError::unsupported("function argument LIMIT"));
    if (!args_node->text.empty() && !(capable && args_node->text == "RESPECT NULLS"))
      return fail(SqlError::unsupported("function argument NULL treatment"));
    distinct = args_node->has(flag::kDistinct);
    if (list->kids.empty()) {
      args.count_star = name == "COUNT";
    } else {
      args = DZ_TRY(convert_aggregate_call(c, name, list));
    }
  }

  std::optional<Box<Expr>> filter;
  if (filter_node) filter = Box<Expr>(DZ_TRY(convert_expr(c, filter_node)));
  bool aggregate = is_aggregate_function_name(name, args.args.size());

  if (distinct && over) return fail(SqlError::unsupported("DISTINCT window functions"));
  if (distinct && args.count_star) return fail(SqlError::unsupported("COUNT(DISTINCT *)"));
  if (distinct && !aggregate) return fail(SqlError::unsupported("DISTINCT on scalar expressions"));
  if (filter && over) return fail(SqlError::unsupported("aggregate FILTER in window functions"));
  if (filter && !aggregate) return fail(SqlError::unsupported("FILTER on scalar functions"));
  if (filter && expr_contains_aggregate(**filter, true))
    return fail(SqlError::unsupported("aggregate or window functions in FILTER"));

  if (over) {
    if (over->kind != NodeKind::WindowSpec) return fail(SqlError::unsupported("named windows"));
    WindowSpec spec = DZ_TRY(convert_window_spec(c, over));
    return Expr(expr::WindowFunction{std::move(name), std::move(args.args), std::move(spec)});
  }
  if (args.count_star) {
    if (!filter) return Expr(expr::CountStar{});
    return Expr(expr::Function{"COUNT", {}, false, std::move(filter)});
  }
  if (name == "COALESCE") {
    if (args.args.empty()) return fail(SqlError::parse("COALESCE requires at least one argument"));
    return Expr(expr::Coalesce{std::move(args.args)});
  }
  if (name == "IIF") {
    if (args.args.size() != 3) return fail(SqlError::parse("IIF requires exactly three arguments"));
    expr::Case out;
    out.conditions.emplace_back(std::move(args.args[0]), std::move(args.args[1]));
    out.else_result = Box<Expr>(std::move(args.args[2]));
    return Expr(std::move(out));
  }
  if (name == "NULLIF") {
    if (args.args.size() != 2) return fail(SqlError::parse("NULLIF requires exactly two arguments"));
    expr::Case out;
    Expr a = args.args[0];
    out.conditions.emplace_back(
        Expr(expr::BinaryOp{Box<Expr>(std::move(args.args[0])), BinaryOperator::Eq, Box<Expr>(std::move(args.args[1]))}),
        Expr(expr::Literal{Value::null()}));
    out.else_result = Box<Expr>(std::move(a));
    return Expr(std::move(out));
  }
  return Expr(expr::Function{std::move(name), std::move(args.args), distinct, std::move(filter)});
}

}  // namespace dz::sql::conv

namespace dz::sql {

bool expr_contains_aggregate(const Expr& e, bool count_window_functions) {
  if (e.as<expr::BinaryOp>()) {
    bool found = false;
    conv::walk_binary_chain(
        e, [](const Expr&) {},
        [&](const Expr& x) {
          found = expr_contains_aggregate(x, count_window_functions);
          return !found;
        });
    return found;
  }
  auto any = [&](const std::vector<Expr>& list) {
    for (const Expr& x : list)
      if (expr_contains_aggregate(x, count_window_functions)) return true;
    return false;
  };
  auto sub = [&](const auto& box) { return expr_contains_aggregate(*box, count_window_functions); };
  return std::visit(
      [&](const auto& n) -> bool {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, expr::CountStar>) {
          return true;
        } else if constexpr (std::is_same_v<T, expr::Function>) {
          return is_aggregate_function_name(n.name, n.args.size()) || any(n.args);
        } else if constexpr (std::is_same_v<T, expr::WindowFunction>) {
          return count_window_functions;
        } else if constexpr (std::is_same_v<T, expr::BinaryOp> || std::is_same_v<T, expr::IsDistinctFrom>) {
          return sub(n.left) || sub(n.right);
        } else if constexpr (std::is_same_v<T, expr::UnaryOp> || std::is_same_v<T, expr::IsNull> ||
                             std::is_same_v<T, expr::IsNotNull> || std::is_same_v<T, expr::Cast> ||
                             std::is_same_v<T, expr::Collate> || std::is_same_v<T, expr::InSubquery> ||
                             std::is_same_v<T, expr::InSet>) {
          return sub(n.expr);
        } else if constexpr (std::is_same_v<T, expr::InList>) {
          return sub(n.expr) || any(n.list);
        } else if constexpr (std::is_same_v<T, expr::Between>) {
          return sub(n.expr) || sub(n.low) || sub(n.high);
        } else if constexpr (std::is_same_v<T, expr::Like>) {
          return sub(n.expr) || sub(n.pattern) || (n.escape && sub(*n.escape));
        } else if constexpr (std::is_same_v<T, expr::Case>) {
          if (n.operand && sub(*n.operand)) return true;
          for (const auto& [w, t] : n.conditions)
            if (expr_contains_aggregate(w, count_window_functions) || expr_contains_aggregate(t, count_window_functions))
              return true;
          return n.else_result && sub(*n.else_result);
        } else if constexpr (std::is_same_v<T, expr::Coalesce>) {
          return any(n.args);
        } else if constexpr (std::is_same_v<T, expr::ArrayLiteral>) {
          return any(n.elements);
        } else if constexpr (std::is_same_v<T, expr::Quantified>) {
          return sub(n.left) || (n.right.array && sub(*n.right.array));
        } else {
          return false;
        }
      },
      e.v);
}

}  // namespace dz::sql
