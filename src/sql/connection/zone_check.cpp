#include "sql/connection/zone_check.hpp"

#include <fmt/format.h>

#include "sql/parser/convert/expr_checks.hpp"
#include "sql/parser/convert/tree_visit.hpp"

namespace dz::sql {

namespace {

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The node alone, without its children.
bool node_uses_session_json_path(const Expr& x) {
  if (const auto* fn = x.as<expr::Function>()) return jsonpath_call_needs_timezone(upper_ascii(fn->name), fn->args);
  const auto* b = x.as<expr::BinaryOp>();
  if (b == nullptr) return false;
  switch (b->op) {
    case BinaryOperator::JsonPathExistsTz:
    case BinaryOperator::JsonPathMatchTz: return true;
    case BinaryOperator::JsonPathExists: return jsonpath_arg_needs_timezone(&*b->right);
    case BinaryOperator::JsonPathMatch: {
      const std::optional<DataType> left = infer_expr_type(*b->left);
      const std::optional<DataType> right = infer_expr_type(*b->right);
      const bool left_json = !left || left->is(ValueKind::Json) || left->is(ValueKind::Jsonb);
      const bool right_text = !right || right->is(ValueKind::Text);
      return left_json && right_text && jsonpath_arg_needs_timezone(&*b->right);
    }
    default: return false;
  }
}

// Walks expressions and every subquery in them; once found, checks stop.
struct SessionPathFinder {
  bool found = false;

  void expr(const Expr& e) {
    conv::walk_binary_chain(
        e,
        [&](const Expr& x) { found = found || node_uses_session_json_path(x); },
        [&](const Expr& x) {
          if (found) return false;
          if (x.as<expr::BinaryOp>() != nullptr) {
            expr(x);
            return !found;
          }
          found = node_uses_session_json_path(x);
          conv::for_each_child(
              x, [&](const Expr& c) { if (!found) expr(c); }, [&](const SelectStmt& s) { if (!found) select(s); });
          return !found;
        });
  }

  void select(const SelectStmt& s) {
    conv::for_each_select_part(
        s, [&](const Expr& e) { if (!found) expr(e); }, [&](const SelectQuery& q) { if (!found) query(q); });
  }

  void body(const SelectBody& b) {
    switch (b.kind()) {
      case SelectBody::Kind::Select: select(*std::get<Box<SelectStmt>>(b.v)); break;
      case SelectBody::Kind::Compound:
        conv::walk_compound_chain(
            b,
            [&](const SelectBody& leaf) {
              body(leaf);
              return !found;
            },
            [&](const CompoundSelect& c) {
              body(*c.right);
              for (const OrderByItem& o : c.order_by) expr(*o.expr);
              if (c.limit) expr(**c.limit);
              if (c.offset) expr(**c.offset);
              return !found;
            });
        break;
      // Persisted expressions cannot hold data-changing subqueries.
      case SelectBody::Kind::Insert:
      case SelectBody::Kind::Update:
      case SelectBody::Kind::Delete: break;
    }
  }

  void query(const SelectQuery& q) {
    for (const CteDefinition& c : q.ctes) body(c.body);
    body(q.body);
  }
};

}  // namespace

bool expr_uses_session_json_path(const Expr& e) {
  SessionPathFinder finder;
  finder.expr(e);
  return finder.found;
}

std::optional<std::string> session_zone_dependent_definition(const Schema& schema) {
  for (const auto& [key, table] : schema.tables) {
    for (const ColumnDef& column : table.columns) {
      if (column.generated_expr && expr_uses_session_json_path(**column.generated_expr)) {
        return fmt::format("generated column \"{}.{}\"", table.name, column.name);
      }
    }
    for (const IndexDef& index : table.indexes) {
      for (const IndexKeyItem& item : index.keys) {
        const auto* key = std::get_if<ExpressionKey>(&item);
        if (key != nullptr && expr_uses_session_json_path(*key->expr)) {
          return fmt::format("expression key of index \"{}\" on table \"{}\"", index.name, table.name);
        }
      }
      if (index.predicate_expr && expr_uses_session_json_path(**index.predicate_expr)) {
        return fmt::format("predicate of partial index \"{}\" on table \"{}\"", index.name, table.name);
      }
    }
  }
  return std::nullopt;
}

}  // namespace dz::sql
