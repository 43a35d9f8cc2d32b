#include "sql/select/referenced_names.hpp"

#include "sql/parser/expr_walk.hpp"
#include "sql/schema/names.hpp"

namespace dz::sql {

namespace {

bool collect_query(const SelectQuery& q, std::unordered_set<std::string>& names);

bool collect_expr(const Expr& root, std::unordered_set<std::string>& names) {
  bool ok = true;
  walk_operands(root, [&](const Expr& e) -> WalkStep {
    if (const auto* c = e.as<expr::Column>()) {
      names.insert(fold_name(c->name));
    } else if (const auto* q = e.as<expr::QualifiedColumn>()) {
      names.insert(fold_name(q->column));
    } else if (const auto* n = e.as<expr::InSubquery>()) {
      ok = ok && collect_referenced_names(*n->subquery, names);
    } else if (const auto* n = e.as<expr::Exists>()) {
      ok = ok && collect_referenced_names(*n->subquery, names);
    } else if (const auto* n = e.as<expr::ScalarSubquery>()) {
      ok = ok && collect_referenced_names(*n->subquery, names);
    } else if (const auto* n = e.as<expr::Quantified>(); n != nullptr && n->right.subquery) {
      ok = ok && collect_referenced_names(**n->right.subquery, names);
    }
    return ok ? WalkStep::Descend : WalkStep::Stop;
  });
  return ok;
}

bool collect_optional(const std::optional<Box<Expr>>& e, std::unordered_set<std::string>& names) {
  return !e || collect_expr(**e, names);
}

bool collect_order(const std::vector<OrderByItem>& items, std::unordered_set<std::string>& names) {
  for (const OrderByItem& o : items) {
    if (!collect_expr(*o.expr, names)) return false;
  }
  return true;
}

bool collect_body(const SelectBody& b, std::unordered_set<std::string>& names) {
  switch (b.kind()) {
    case SelectBody::Kind::Select: return collect_referenced_names(*std::get<Box<SelectStmt>>(b.v), names);
    case SelectBody::Kind::Compound: {
      const CompoundSelect& c = *std::get<Box<CompoundSelect>>(b.v);
      return collect_body(*c.left, names) && collect_body(*c.right, names) && collect_order(c.order_by, names) &&
             collect_optional(c.limit, names) && collect_optional(c.offset, names);
    }
    default: return false;
  }
}

bool collect_query(const SelectQuery& q, std::unordered_set<std::string>& names) {
  for (const CteDefinition& c : q.ctes) {
    if (!collect_body(c.body, names)) return false;
  }
  return collect_body(q.body, names);
}

}  // namespace

bool collect_referenced_names(const SelectStmt& s, std::unordered_set<std::string>& names) {
  for (const SelectColumn& c : s.columns) {
    if (c.expr && !collect_expr(**c.expr, names)) return false;
  }
  if (!collect_optional(s.where_clause, names) || !collect_optional(s.having, names) ||
      !collect_optional(s.limit, names) || !collect_optional(s.offset, names) || !collect_order(s.order_by, names)) {
    return false;
  }
  for (const Expr& g : s.group_by) {
    if (!collect_expr(g, names)) return false;
  }
  if (s.from_subquery && !collect_query(*(*s.from_subquery)->query, names)) return false;
  if (s.from_args) {
    for (const Expr& a : *s.from_args) {
      if (!collect_expr(a, names)) return false;
    }
  }
  if (s.from_json_table && !collect_expr(*(*s.from_json_table)->source, names)) return false;
  for (const JoinClause& j : s.joins) {
    if (!collect_optional(j.on_clause, names)) return false;
    if (j.subquery && !collect_query(*(*j.subquery)->query, names)) return false;
    if (j.table.args) {
      for (const Expr& a : *j.table.args) {
        if (!collect_expr(a, names)) return false;
      }
    }
  }
  return true;
}

}  // namespace dz::sql
