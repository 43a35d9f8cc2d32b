#include "sql/compiled/cacheability.hpp"

#include <vector>

#include "sql/access/key_values.hpp"
#include "sql/eval/volatility.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/parser/expr_walk.hpp"
#include "sql/schema/names.hpp"
#include "sql/select/expr_properties.hpp"

namespace dz::sql {

namespace {

using BO = BinaryOperator;

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool unknown_or(const std::optional<DataType>& t, std::initializer_list<ValueKind> kinds) {
  if (!t) return true;
  for (ValueKind k : kinds) {
    if (t->is(k)) return true;
  }
  return false;
}

// The match operator also serves text search; it is a JSON path test only
// between a JSON-ish left side and a TEXT path.
bool is_json_path_match(const expr::BinaryOp& b) {
  return unknown_or(infer_expr_type(*b.left), {ValueKind::Json, ValueKind::Jsonb}) &&
         unknown_or(infer_expr_type(*b.right), {ValueKind::Text});
}

// Whether a JSON path operator depends on the session time zone.
bool path_operator_needs_zone(const expr::BinaryOp& b) {
  switch (b.op) {
    case BO::JsonPathExistsTz:
    case BO::JsonPathMatchTz: return true;
    case BO::JsonPathExists: return jsonpath_arg_needs_timezone(&*b.right);
    case BO::JsonPathMatch: return is_json_path_match(b) && jsonpath_arg_needs_timezone(&*b.right);
    default: return false;
  }
}

bool frame_bound_is_cacheable(CacheabilityContext& ctx, const WindowFrameBound& b) {
  return !b.offset || expr_is_cacheable(ctx, **b.offset);
}

bool order_items_cacheable(CacheabilityContext& ctx, const std::vector<OrderByItem>& items) {
  for (const OrderByItem& o : items) {
    if (!expr_is_cacheable(ctx, *o.expr)) return false;
  }
  return true;
}

bool optional_cacheable(CacheabilityContext& ctx, const std::optional<Box<Expr>>& e) {
  return !e || expr_is_cacheable(ctx, **e);
}

bool column_expressions_cacheable(CacheabilityContext& ctx, std::span<const ColumnDef> columns) {
  for (const ColumnDef& c : columns) {
    for (const auto* e : {&c.default_expr, &c.generated_expr}) {
      if (!*e) continue;
      const Expr& x = ***e;
      if (expr_contains_subquery(x) || expr_contains_parameter(x) || !expr_is_cacheable(ctx, x)) return false;
    }
  }
  return true;
}

bool references_own_name(const SelectBody& body, std::string_view folded);

bool select_references_name(const SelectStmt& s, std::string_view folded) {
  if (!s.from.empty() && lower(s.from) == folded) return true;
  for (const JoinClause& j : s.joins) {
    if (!j.subquery && lower(j.table.name) == folded) return true;
    if (j.subquery && references_own_name((*j.subquery)->query->body, folded)) return true;
  }
  if (s.from_subquery && references_own_name((*s.from_subquery)->query->body, folded)) return true;
  return false;
}

// Whether a WITH item's body reads the item itself (through its FROM items
// and set-operation branches).
bool references_own_name(const SelectBody& body, std::string_view folded) {
  if (const auto* s = std::get_if<Box<SelectStmt>>(&body.v)) return select_references_name(**s, folded);
  if (const auto* c = std::get_if<Box<CompoundSelect>>(&body.v)) {
    return references_own_name(*(*c)->left, folded) || references_own_name(*(*c)->right, folded);
  }
  return false;
}

}  // namespace

bool expr_is_cacheable(CacheabilityContext& ctx, const Expr& root) {
  bool ok = true;
  walk_operands(root, [&](const Expr& e) {
    using namespace expr;
    if (e.as<InputRef>()) {
      ok = false;
    } else if (const auto* b = e.as<BinaryOp>()) {
      if (b->op == BO::VectorL2 || b->op == BO::VectorInner || b->op == BO::VectorCosine ||
          path_operator_needs_zone(*b)) {
        ok = false;
      }
    } else if (const auto* f = e.as<Function>()) {
      ok = function_is_deterministic(upper(f->name), f->args);
    } else if (const auto* w = e.as<WindowFunction>()) {
      ok = !is_volatile_function(upper(w->name), w->args.size()) && window_frame_is_cacheable(ctx, *w);
    } else if (const auto* in = e.as<InSubquery>()) {
      ok = select_is_cacheable(ctx, *in->subquery);
    } else if (const auto* ex = e.as<Exists>()) {
      ok = select_is_cacheable(ctx, *ex->subquery);
    } else if (const auto* sq = e.as<ScalarSubquery>()) {
      ok = select_is_cacheable(ctx, *sq->subquery);
    } else if (const auto* q = e.as<Quantified>()) {
      if (q->right.subquery) ok = select_is_cacheable(ctx, **q->right.subquery);
    }
    return ok ? WalkStep::Descend : WalkStep::Stop;
  });
  return ok;
}

bool window_frame_is_cacheable(CacheabilityContext& ctx, const expr::WindowFunction& w) {
  if (!w.spec.frame) return true;
  const WindowFrame& f = *w.spec.frame;
  return frame_bound_is_cacheable(ctx, f.start) && (!f.end || frame_bound_is_cacheable(ctx, *f.end));
}

bool select_is_cacheable(CacheabilityContext& ctx, const SelectStmt& s) {
  if (s.from_args || s.from_json_table) return false;
  if (s.from_subquery) {
    if (!query_is_cacheable(ctx, *(*s.from_subquery)->query)) return false;
  } else if (!s.from.empty() && !table_ref_is_cacheable(ctx, s.from)) {
    return false;
  }
  for (const JoinClause& j : s.joins) {
    if (j.table.args) return false;
    if (j.subquery) {
      if (!query_is_cacheable(ctx, *(*j.subquery)->query)) return false;
    } else if (!table_ref_is_cacheable(ctx, j.table.name)) {
      return false;
    }
    if (!optional_cacheable(ctx, j.on_clause)) return false;
  }
  for (const SelectColumn& c : s.columns) {
    if (c.expr && !expr_is_cacheable(ctx, **c.expr)) return false;
  }
  if (!optional_cacheable(ctx, s.where_clause)) return false;
  for (const Expr& g : s.group_by) {
    if (!expr_is_cacheable(ctx, g)) return false;
  }
  return optional_cacheable(ctx, s.having) && order_items_cacheable(ctx, s.order_by) &&
         optional_cacheable(ctx, s.limit) && optional_cacheable(ctx, s.offset);
}

bool body_is_cacheable(CacheabilityContext& ctx, const SelectBody& b) {
  if (const auto* s = std::get_if<Box<SelectStmt>>(&b.v)) return select_is_cacheable(ctx, **s);
  if (const auto* c = std::get_if<Box<CompoundSelect>>(&b.v)) {
    const CompoundSelect& cs = **c;
    return body_is_cacheable(ctx, *cs.left) && body_is_cacheable(ctx, *cs.right) &&
           order_items_cacheable(ctx, cs.order_by) && optional_cacheable(ctx, cs.limit) &&
           optional_cacheable(ctx, cs.offset);
  }
  return false;  // a data-modifying body
}

bool table_ref_is_cacheable(CacheabilityContext& ctx, std::string_view name) {
  const std::string folded = lower(name);
  if (ctx.cte_scope.contains(folded)) return true;
  // Before user tables: a table named like a system table counts as one.
  if (ctx.schema.system_tables.contains(folded)) return false;
  if (const TableSchema* t = ctx.schema.table(folded)) return column_expressions_cacheable(ctx, t->columns);
  if (const ViewDef* v = ctx.schema.view(folded)) {
    if (!ctx.visited_views.insert(folded).second) return true;
    auto parsed = parse_sql(v->sql, false);
    if (!parsed) return false;
    const auto* query = std::get_if<SelectQuery>(&parsed->v);
    if (query == nullptr) return false;
    auto scope = std::move(ctx.cte_scope);
    ctx.cte_scope.clear();
    const bool ok = query_is_cacheable(ctx, *query);
    ctx.cte_scope = std::move(scope);
    return ok;
  }
  return ctx.schema.matview(folded) != nullptr;
}

bool query_is_cacheable(CacheabilityContext& ctx, const SelectQuery& q) {
  std::vector<std::string> added;
  auto analyse = [&]() -> bool {
    for (const CteDefinition& item : q.ctes) {
      const std::string folded = lower(item.name);
      if (q.recursive && references_own_name(item.body, folded)) {
        const auto* c = std::get_if<Box<CompoundSelect>>(&item.body.v);
        if (c == nullptr || (*c)->op != SetOperator::Union) return false;
        const CompoundSelect& cs = **c;
        if (!body_is_cacheable(ctx, *cs.left)) return false;
        if (ctx.cte_scope.insert(folded).second) added.push_back(folded);
        if (!body_is_cacheable(ctx, *cs.right) || !order_items_cacheable(ctx, cs.order_by) ||
            !optional_cacheable(ctx, cs.limit) || !optional_cacheable(ctx, cs.offset)) {
          return false;
        }
      } else {
        if (!body_is_cacheable(ctx, item.body)) return false;
        if (ctx.cte_scope.insert(folded).second) added.push_back(folded);
      }
    }
    return body_is_cacheable(ctx, q.body);
  };
  const bool ok = analyse();
  for (const std::string& name : added) ctx.cte_scope.erase(name);
  return ok;
}

bool table_columns_are_cacheable(const Schema& schema, std::span<const ColumnDef> columns) {
  CacheabilityContext ctx{schema, {}, {}};
  return column_expressions_cacheable(ctx, columns);
}

// ---- context analysis ----

void expr_is_context_free(const Expr& root, bool& flag) {
  walk_operands(root, [&](const Expr& e) {
    using namespace expr;
    if (const auto* b = e.as<BinaryOp>()) {
      if (path_operator_needs_zone(*b)) flag = false;
    } else if (const auto* f = e.as<Function>()) {
      if (!function_is_deterministic(upper(f->name), f->args)) flag = false;
    } else if (e.as<InSubquery>() || e.as<Exists>() || e.as<ScalarSubquery>() || e.as<WindowFunction>() ||
               e.as<Quantified>()) {
      // Every subquery clears the flag, so its body need not be visited.
      flag = false;
    }
    return flag ? WalkStep::Descend : WalkStep::Stop;
  });
}

namespace {

void visit_optional(const std::optional<Box<Expr>>& e, bool& flag) {
  if (e) expr_is_context_free(**e, flag);
}

void visit_items(const std::vector<SelectColumn>& items, bool& flag) {
  for (const SelectColumn& c : items) {
    if (c.expr) expr_is_context_free(**c.expr, flag);
  }
}

void visit_query(const SelectQuery& q, bool& flag) {
  for (const CteDefinition& c : q.ctes) body_visit_context_free(c.body, flag);
  body_visit_context_free(q.body, flag);
}

}  // namespace

void select_visit_context_free(const SelectStmt& s, bool& flag) {
  if (s.from_subquery) visit_query(*(*s.from_subquery)->query, flag);
  if (s.from_args) {
    for (const Expr& a : *s.from_args) expr_is_context_free(a, flag);
  }
  if (s.from_json_table) expr_is_context_free(*(*s.from_json_table)->source, flag);
  visit_items(s.columns, flag);
  for (const JoinClause& j : s.joins) {
    if (j.subquery) visit_query(*(*j.subquery)->query, flag);
    if (j.table.args) {
      for (const Expr& a : *j.table.args) expr_is_context_free(a, flag);
    }
    visit_optional(j.on_clause, flag);
  }
  visit_optional(s.where_clause, flag);
  for (const OrderByItem& o : s.order_by) expr_is_context_free(*o.expr, flag);
  visit_optional(s.limit, flag);
  visit_optional(s.offset, flag);
  for (const Expr& g : s.group_by) expr_is_context_free(g, flag);
  visit_optional(s.having, flag);
}

void body_visit_context_free(const SelectBody& b, bool& flag) {
  if (const auto* s = std::get_if<Box<SelectStmt>>(&b.v)) {
    select_visit_context_free(**s, flag);
  } else if (const auto* c = std::get_if<Box<CompoundSelect>>(&b.v)) {
    body_visit_context_free(*(*c)->left, flag);
    body_visit_context_free(*(*c)->right, flag);
    for (const OrderByItem& o : (*c)->order_by) expr_is_context_free(*o.expr, flag);
    visit_optional((*c)->limit, flag);
    visit_optional((*c)->offset, flag);
  } else if (const auto* i = std::get_if<Box<InsertStmt>>(&b.v)) {
    statement_visit_context_free(Statement{**i}, flag);
  } else if (const auto* u = std::get_if<Box<UpdateStmt>>(&b.v)) {
    statement_visit_context_free(Statement{**u}, flag);
  } else if (const auto* d = std::get_if<Box<DeleteStmt>>(&b.v)) {
    statement_visit_context_free(Statement{**d}, flag);
  }
}

void statement_visit_context_free(const Statement& s, bool& flag) {
  if (const auto* i = std::get_if<InsertStmt>(&s.v)) {
    if (i->source.select) visit_query(**i->source.select, flag);
    for (const auto& row : i->source.rows) {
      for (const Expr& e : row) expr_is_context_free(e, flag);
    }
    if (i->on_conflict) {
      for (const auto& [name, e] : i->on_conflict->action.assignments) expr_is_context_free(e, flag);
      visit_optional(i->on_conflict->action.where_clause, flag);
    }
    if (i->returning) visit_items(*i->returning, flag);
  } else if (const auto* u = std::get_if<UpdateStmt>(&s.v)) {
    for (const auto& [name, e] : u->assignments) expr_is_context_free(e, flag);
    visit_optional(u->where_clause, flag);
    if (u->returning) visit_items(*u->returning, flag);
  } else if (const auto* d = std::get_if<DeleteStmt>(&s.v)) {
    visit_optional(d->where_clause, flag);
    if (d->returning) visit_items(*d->returning, flag);
  } else if (const auto* q = std::get_if<SelectQuery>(&s.v)) {
    visit_query(*q, flag);
  }
}

}  // namespace dz::sql
