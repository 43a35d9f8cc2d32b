// Folding a single WITH item that only filters and narrows one source into
// the SELECT that reads it, so the item is never materialized:
//   WITH c AS (SELECT c1, ..., ck FROM t WHERE p) SELECT ... FROM c AS a WHERE q
// runs as SELECT ... FROM t AS a WHERE (p) AND (q). AND stops at the first
// FALSE, so p still guards the rows q is evaluated on.
#include <optional>
#include <string>
#include <vector>

#include "sql/parser/convert/expr_checks.hpp"
#include "sql/schema/names.hpp"
#include "sql/parser/expr_walk.hpp"
#include "sql/select/query_entry.hpp"

namespace dz::sql {

namespace {

bool has_qualified_column(const Expr& e) {
  return !walk_operands(e, [](const Expr& n) {
    return n.as<expr::QualifiedColumn>() ? WalkStep::Stop : WalkStep::Descend;
  });
}

// The names a column list allows: any (open) or the listed ones.
struct AllowedColumns {
  bool open = false;
  std::vector<std::string> names;
  bool allows(std::string_view name) const {
    if (open) return true;
    for (const std::string& n : names) {
      if (n == name) return true;
    }
    return false;
  }
};

bool references_ok(const Expr& e, const AllowedColumns& allowed, std::string_view qualifier);

bool statement_references_ok(const SelectStmt& s, const AllowedColumns& allowed, std::string_view qualifier);

bool references_ok(const Expr& e, const AllowedColumns& allowed, std::string_view qualifier) {
  return walk_operands(e, [&](const Expr& n) {
    if (const auto* col = n.as<expr::Column>()) return allowed.allows(col->name) ? WalkStep::Skip : WalkStep::Stop;
    if (const auto* q = n.as<expr::QualifiedColumn>()) {
      return str_eq_ignore_ascii_case(q->table, qualifier) && allowed.allows(q->column) ? WalkStep::Skip
                                                                                        : WalkStep::Stop;
    }
    // LIMIT and OFFSET may hold subqueries; their references count too.
    const SelectStmt* inner = nullptr;
    if (const auto* s = n.as<expr::ScalarSubquery>()) inner = &*s->subquery;
    if (const auto* s = n.as<expr::Exists>()) inner = &*s->subquery;
    if (const auto* s = n.as<expr::InSubquery>()) inner = &*s->subquery;
    if (const auto* s = n.as<expr::Quantified>(); s != nullptr && s->right.subquery) inner = &**s->right.subquery;
    if (inner != nullptr && !statement_references_ok(*inner, allowed, qualifier)) return WalkStep::Stop;
    return WalkStep::Descend;
  });
}

bool statement_references_ok(const SelectStmt& s, const AllowedColumns& allowed, std::string_view qualifier) {
  for (const SelectColumn& c : s.columns) {
    if (c.kind == SelectColumn::Kind::Expr && !references_ok(**c.expr, allowed, qualifier)) return false;
  }
  auto ok = [&](const std::optional<Box<Expr>>& e) { return !e || references_ok(**e, allowed, qualifier); };
  if (!ok(s.where_clause) || !ok(s.having) || !ok(s.limit) || !ok(s.offset)) return false;
  for (const Expr& g : s.group_by) {
    if (!references_ok(g, allowed, qualifier)) return false;
  }
  for (const OrderByItem& o : s.order_by) {
    if (!references_ok(*o.expr, allowed, qualifier)) return false;
  }
  return true;
}

}  // namespace

std::optional<SelectStmt> try_inline_cte(const SelectQuery& query) {
  if (query.ctes.size() != 1 || query.recursive) return std::nullopt;
  const CteDefinition& item = query.ctes[0];
  if (!item.column_aliases.empty() || item.body.kind() != SelectBody::Kind::Select) return std::nullopt;
  const SelectStmt& inner = *std::get<Box<SelectStmt>>(item.body.v);
  if (!inner.joins.empty() || !inner.group_by.empty() || inner.distinct || inner.having || inner.limit ||
      inner.offset || !inner.order_by.empty() || inner.from_subquery || inner.from_args || inner.from_json_table ||
      select_contains_subquery(inner)) {
    return std::nullopt;
  }
  if (inner.where_clause && has_qualified_column(**inner.where_clause)) return std::nullopt;
  AllowedColumns allowed;
  if (inner.columns.size() == 1 && inner.columns[0].kind == SelectColumn::Kind::AllColumns) {
    allowed.open = true;
  } else {
    for (const SelectColumn& c : inner.columns) {
      if (c.kind != SelectColumn::Kind::Expr || c.alias) return std::nullopt;
      const auto* col = (*c.expr)->as<expr::Column>();
      if (col == nullptr) return std::nullopt;
      for (const std::string& n : allowed.names) {
        if (n == col->name) return std::nullopt;
      }
      allowed.names.push_back(col->name);
    }
  }
  if (query.body.kind() != SelectBody::Kind::Select) return std::nullopt;
  const SelectStmt& outer = *std::get<Box<SelectStmt>>(query.body.v);
  if (!str_eq_ignore_ascii_case(outer.from, item.name) || outer.from_subquery || outer.from_json_table) {
    return std::nullopt;
  }
  if (!outer.joins.empty() || outer.from_args || select_contains_subquery(outer)) return std::nullopt;
  const std::string qualifier = outer.from_alias ? *outer.from_alias : item.name;
  if (!statement_references_ok(outer, allowed, qualifier)) return std::nullopt;

  SelectStmt merged;
  for (const SelectColumn& c : outer.columns) {
    if (c.kind == SelectColumn::Kind::AllColumns && !allowed.open) {
      for (const SelectColumn& ic : inner.columns) merged.columns.push_back(ic);
    } else {
      merged.columns.push_back(c);
    }
  }
  merged.from = inner.from;
  merged.from_alias = qualifier;
  merged.distinct = outer.distinct;
  merged.where_clause = conjoin_where(inner.where_clause, outer.where_clause);
  merged.order_by = outer.order_by;
  merged.limit = outer.limit;
  merged.offset = outer.offset;
  merged.group_by = outer.group_by;
  merged.having = outer.having;
  return merged;
}

std::optional<Box<Expr>> conjoin_where(const std::optional<Box<Expr>>& inner,
                                       const std::optional<Box<Expr>>& outer) {
  if (inner && outer) return Box<Expr>(Expr(expr::BinaryOp{*inner, BinaryOperator::And, *outer}));
  return inner ? inner : outer;
}

}  // namespace dz::sql
