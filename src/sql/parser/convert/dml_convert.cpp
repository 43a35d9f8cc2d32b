// INSERT, UPDATE and DELETE: the clauses other dialects add are refused by
// name, expressions converted, and the target alias resolved away.
#include <string>

#include "sql/parser/convert/convert_internal.hpp"

namespace dz::sql::conv {
namespace {

R<void> refuse_returning_subqueries(const std::optional<std::vector<SelectColumn>>& returning) {
  if (!returning) return {};
  for (const SelectColumn& col : *returning)
    if (col.expr && expr_contains_subquery(**col.expr)) return fail(SqlError::unsupported("subqueries in RETURNING"));
  return {};
}

R<OnConflictClause> convert_on_conflict(Conv& c, const Node* n) {
  if (n->kind == NodeKind::OnDuplicate)
    return fail(SqlError::parse("ON DUPLICATE KEY UPDATE is MySQL-specific; use ON CONFLICT"));
  OnConflictClause out;
  if (const Node* constraint = n->kid(1)) {
    if (constraint->kids.size() > 1) return fail(SqlError::parse("qualified constraint names not supported"));
    ConflictTarget t;
    t.kind = ConflictTarget::Kind::Constraint;
    t.constraint = lower_ascii(object_name(constraint));
    out.target = std::move(t);
  } else if (const Node* cols = n->kid(0)) {
    ConflictTarget t;
    for (const Node* col : cols->kids) t.columns.push_back(lower_ascii(col->text));
    out.target = std::move(t);
  }
  if (n->has(flag::kDoNothing)) return out;
  out.action.kind = OnConflictAction::Kind::DoUpdate;
  if (const Node* list = n->kid(2)) {
    for (const Node* a : list->kids) {
      if (a->kid(0)->kind == NodeKind::Tuple) return fail(SqlError::unsupported("tuple assignment in ON CONFLICT"));
      std::string name = lower_ascii(object_name(a->kid(0)));
      out.action.assignments.emplace_back(std::move(name), DZ_TRY(convert_expr(c, a->kid(1))));
    }
  }
  if (const Node* w = n->kid(3)) out.action.where_clause = Box<Expr>(DZ_TRY(convert_expr(c, w)));
  return out;
}

R<void> resolve_insert_target_alias(InsertStmt& s, const std::optional<std::string>& alias) {
  OnConflictAction* action =
      s.on_conflict && s.on_conflict->action.kind == OnConflictAction::Kind::DoUpdate ? &s.on_conflict->action : nullptr;
  if (!alias) {
    if (action) {
      for (const auto& [name, x] : action->assignments)
        if (expr_contains_subquery(x)) return fail(SqlError::unsupported("subqueries in ON CONFLICT"));
      if (action->where_clause && expr_contains_subquery(**action->where_clause))
        return fail(SqlError::unsupported("subqueries in ON CONFLICT"));
    }
    return refuse_returning_subqueries(s.returning);
  }
  DmlAliasContext ctx;
  ctx.qualifier = lower_ascii(*alias);
  ctx.table = lower_ascii(s.table);
  ctx.mode = 4;
  if (s.source.select) DZ_CHECK(rewrite_select_query(ctx, **s.source.select));
  for (auto& row : s.source.rows)
    for (Expr& x : row) DZ_CHECK(rewrite_target_alias(ctx, x));
  ctx.mode = 3;
  if (action) {
    for (auto& [name, x] : action->assignments) DZ_CHECK(rewrite_target_alias(ctx, x));
    if (action->where_clause) DZ_CHECK(rewrite_target_alias(ctx, **action->where_clause));
  }
  ctx.mode = 2;
  if (s.returning) DZ_CHECK(rewrite_projection(ctx, *s.returning));
  return {};
}

}  // namespace

R<Statement> convert_insert(Conv& c, const Node* n) {
  if (n->kid(7)) return fail(SqlError::unsupported("INSERT OR conflict policy"));
  if (n->has(flag::kIgnore)) return fail(SqlError::unsupported("INSERT IGNORE"));
  if (n->text == "REPLACE") return fail(SqlError::unsupported("REPLACE INTO"));
  if (n->kid(4)) return fail(SqlError::unsupported("INSERT SET assignments"));

  InsertStmt s;
  s.table = lower_ascii(object_name(n->kid(0)));
  std::optional<std::string> alias;
  if (const Node* a = n->kid(1)) alias = a->text;
  if (const Node* cols = n->kid(2))
    for (const Node* col : cols->kids) s.columns.push_back(lower_ascii(col->text));
  const Node* source = n->kid(3);
  if (!source || n->has(flag::kDefaultValues)) return fail(SqlError::parse("INSERT requires VALUES or SELECT"));
  DZ_CHECK(check_query_modifiers(source));
  const Node* body = source->kid(1);
  if (body->kind == NodeKind::Values) {
    if (source->kid(0)) return fail(SqlError::unsupported("WITH on INSERT VALUES"));
    if (source->kid(2) || source->has(flag::kOrderByAll)) return fail(SqlError::unsupported("ORDER BY on INSERT VALUES"));
    if (source->kid(3) || source->kid(4) || source->has(flag::kLimitAll))
      return fail(SqlError::unsupported("LIMIT/OFFSET on INSERT VALUES"));
    s.source.kind = InsertSource::Kind::Values;
    for (const Node* row : body->kids) s.source.rows.push_back(DZ_TRY(convert_expr_list(c, row->kids)));
  } else {
    SelectQuery q;
    if (const Node* with = source->kid(0)) {
      q.ctes = DZ_TRY(convert_with_list(c, with));
      q.recursive = with->has(flag::kRecursive);
    }
    q.body = DZ_TRY(convert_query(c, source));
    s.source.kind = InsertSource::Kind::Select;
    s.source.select = Box<SelectQuery>(std::move(q));
  }
  if (const Node* oc = n->kid(5)) s.on_conflict = DZ_TRY(convert_on_conflict(c, oc));
  s.returning = DZ_TRY(convert_returning_list(c, n->kid(6), alias));
  DZ_CHECK(resolve_insert_target_alias(s, alias));
  return Statement{std::move(s)};
}

R<Statement> convert_update(Conv& c, const Node* n) {
  if (n->kid(2)) return fail(SqlError::unsupported("UPDATE FROM"));
  if (n->kid(6)) return fail(SqlError::unsupported("UPDATE OR conflict policy"));
  if (n->kid(5)) return fail(SqlError::unsupported("UPDATE LIMIT"));
  auto [table, alias] = DZ_TRY(convert_dml_target(c, n->kid(0), "UPDATE"));
  UpdateStmt s;
  s.table = std::move(table);
  for (const Node* a : n->kid(1)->kids) {
    if (a->kid(0)->kind == NodeKind::Tuple) return fail(SqlError::unsupported("tuple assignment"));
    std::string name = object_name(a->kid(0));
    s.assignments.emplace_back(std::move(name), DZ_TRY(convert_expr(c, a->kid(1))));
  }
  if (const Node* w = n->kid(3)) s.where_clause = Box<Expr>(DZ_TRY(convert_expr(c, w)));
  s.returning = DZ_TRY(convert_returning_list(c, n->kid(4), alias));
  if (alias) {
    DmlAliasContext ctx;
    ctx.qualifier = lower_ascii(*alias);
    ctx.table = lower_ascii(s.table);
    ctx.mode = 1;
    for (auto& [name, x] : s.assignments) DZ_CHECK(rewrite_target_alias(ctx, x));
    ctx.mode = 0;
    if (s.where_clause) DZ_CHECK(rewrite_target_alias(ctx, **s.where_clause));
    ctx.mode = 2;
    if (s.returning) DZ_CHECK(rewrite_projection(ctx, *s.returning));
  } else {
    DZ_CHECK(refuse_returning_subqueries(s.returning));
  }
  return Statement{std::move(s)};
}

R<Statement> convert_delete(Conv& c, const Node* n) {
  if (n->kid(0)) return fail(SqlError::unsupported("multi-target DELETE"));
  if (n->kid(2)) return fail(SqlError::unsupported("DELETE USING"));
  if (n->kid(5)) return fail(SqlError::unsupported("DELETE ORDER BY"));
  if (n->kid(6)) return fail(SqlError::unsupported("DELETE LIMIT"));
  const Node* from = n->kid(1);
  if (from->kids.size() != 1) return fail(SqlError::unsupported("multi-table DELETE"));
  auto [table, alias] = DZ_TRY(convert_dml_target(c, from->kid(0), "DELETE"));
  DeleteStmt s;
  s.table = std::move(table);
  if (const Node* w = n->kid(3)) s.where_clause = Box<Expr>(DZ_TRY(convert_expr(c, w)));
  s.returning = DZ_TRY(convert_returning_list(c, n->kid(4), alias));
  if (alias) {
    DmlAliasContext ctx;
    ctx.qualifier = lower_ascii(*alias);
    ctx.table = lower_ascii(s.table);
    ctx.mode = 0;
    if (s.where_clause) DZ_CHECK(rewrite_target_alias(ctx, **s.where_clause));
    ctx.mode = 2;
    if (s.returning) DZ_CHECK(rewrite_projection(ctx, *s.returning));
  } else {
    DZ_CHECK(refuse_returning_subqueries(s.returning));
  }
  return Statement{std::move(s)};
}

}  // namespace dz::sql::conv
