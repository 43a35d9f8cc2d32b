// The walks that find constructs an expression may not hold where it is
// stored or evaluated: subqueries, aggregates, window functions, bound
// parameters, volatile calls and session-time-zone-dependent JSON paths.
#include <string>

#include "jsonpath/parser.hpp"
#include "sql/parser/convert/convert_internal.hpp"
#include "sql/parser/convert/services.hpp"
#include "sql/parser/convert/tree_visit.hpp"

namespace dz::sql {
using conv::for_each_child;
using conv::for_each_select_part;
using conv::upper_ascii;
using conv::walk_binary_chain;
using conv::walk_compound_chain;

namespace {

// Pre-order over an expression and every query nested in it.
template <class F>
void visit_expr(const Expr& e, F& f);
template <class F>
void visit_query(const SelectQuery& q, F& f);

template <class F>
void visit_select(const SelectStmt& s, F& f) {
  for_each_select_part(
      s, [&](const Expr& x) { visit_expr(x, f); }, [&](const SelectQuery& q) { visit_query(q, f); });
}

template <class F>
void visit_items(const std::optional<std::vector<SelectColumn>>& items, F& f) {
  if (!items) return;
  for (const SelectColumn& c : *items)
    if (c.expr) visit_expr(**c.expr, f);
}

template <class F>
void visit_insert(const InsertStmt& s, F& f) {
  visit_items(s.returning, f);
  if (s.source.select) visit_query(**s.source.select, f);
  for (const auto& row : s.source.rows)
    for (const Expr& x : row) visit_expr(x, f);
  if (s.on_conflict) {
    for (const auto& [name, x] : s.on_conflict->action.assignments) visit_expr(x, f);
    if (s.on_conflict->action.where_clause) visit_expr(**s.on_conflict->action.where_clause, f);
  }
}

template <class F>
void visit_update(const UpdateStmt& s, F& f) {
  visit_items(s.returning, f);
  for (const auto& [name, x] : s.assignments) visit_expr(x, f);
  if (s.where_clause) visit_expr(**s.where_clause, f);
}

template <class F>
void visit_delete(const DeleteStmt& s, F& f) {
  visit_items(s.returning, f);
  if (s.where_clause) visit_expr(**s.where_clause, f);
}

template <class F>
void visit_body(const SelectBody& b, F& f) {
  switch (b.kind()) {
    case SelectBody::Kind::Select:
      visit_select(*std::get<Box<SelectStmt>>(b.v), f);
      break;
    case SelectBody::Kind::Compound:
      walk_compound_chain(
          b,
          [&](const SelectBody& leaf) {
            visit_body(leaf, f);
            return true;
          },
          [&](const CompoundSelect& cs) {
            visit_body(*cs.right, f);
            for (const OrderByItem& o : cs.order_by) visit_expr(*o.expr, f);
            if (cs.limit) visit_expr(**cs.limit, f);
            if (cs.offset) visit_expr(**cs.offset, f);
            return true;
          });
      break;
    case SelectBody::Kind::Insert:
      visit_insert(*std::get<Box<InsertStmt>>(b.v), f);
      break;
    case SelectBody::Kind::Update:
      visit_update(*std::get<Box<UpdateStmt>>(b.v), f);
      break;
    case SelectBody::Kind::Delete:
      visit_delete(*std::get<Box<DeleteStmt>>(b.v), f);
      break;
  }
}

template <class F>
void visit_query(const SelectQuery& q, F& f) {
  for (const CteDefinition& cte : q.ctes) visit_body(cte.body, f);
  visit_body(q.body, f);
}

template <class F>
void visit_expr(const Expr& e, F& f) {
  if (e.as<expr::BinaryOp>()) {
    walk_binary_chain(
        e, [&](const Expr& x) { f(x); },
        [&](const Expr& x) {
          visit_expr(x, f);
          return true;
        });
    return;
  }
  f(e);
  for_each_child(e, [&](const Expr& x) { visit_expr(x, f); }, [&](const SelectStmt& s) { visit_select(s, f); });
}

template <class F>
void visit_statement(const Statement& st, F& f) {
  const Statement* s = &st;
  while (const auto* ex = std::get_if<stmt::Explain>(&s->v)) s = &*ex->inner;
  switch (s->kind()) {
    case Statement::Kind::Insert: visit_insert(std::get<InsertStmt>(s->v), f); break;
    case Statement::Kind::Select: visit_query(std::get<SelectQuery>(s->v), f); break;
    case Statement::Kind::Update: visit_update(std::get<UpdateStmt>(s->v), f); break;
    case Statement::Kind::Delete: visit_delete(std::get<DeleteStmt>(s->v), f); break;
    default: break;
  }
}

// Runs `finder` (a callable taking a visitor) with the finding callbacks of
// each public walk.
bool is_subquery_node(const Expr& e) {
  if (e.as<expr::InSubquery>() || e.as<expr::Exists>() || e.as<expr::ScalarSubquery>()) return true;
  const auto* q = e.as<expr::Quantified>();
  return q && q->right.kind == QuantifiedOperand::Kind::Subquery;
}

std::optional<std::string> constant_path_text(const Expr& e) {
  if (const auto* lit = e.as<expr::Literal>(); lit && lit->value.is(ValueKind::Text))
    return std::string(lit->value.as_text());
  if (const auto* cast = e.as<expr::Cast>(); cast && cast->data_type.is(ValueKind::Text))
    return constant_path_text(*cast->expr);
  if (const auto* coll = e.as<expr::Collate>()) return constant_path_text(*coll->expr);
  return std::nullopt;
}

struct SubqueryFinder {
  bool found = false;
  void operator()(const Expr& x) { found = found || is_subquery_node(x); }
};

struct ForbiddenFinder {
  bool qualified_columns_allowed = false;
  std::string finding;
  void operator()(const Expr& x) {
    if (!finding.empty()) return;
    if (x.as<expr::QualifiedColumn>()) {
      if (!qualified_columns_allowed) finding = "cross-table references";
    } else if (const auto* fn = x.as<expr::Function>()) {
      std::string upper = upper_ascii(fn->name);
      if (is_aggregate_function_name(upper, fn->args.size())) {
        finding = "aggregates";
      } else if (convert_services().is_volatile_call(upper, fn->args)) {
        finding = "non-deterministic functions";
      }
    } else if (x.as<expr::CountStar>()) {
      finding = "aggregates";
    } else if (is_subquery_node(x)) {
      finding = "subqueries";
    } else if (x.as<expr::Parameter>()) {
      finding = "bound parameters";
    } else if (x.as<expr::WindowFunction>()) {
      finding = "window functions";
    }
  }
};

struct NondeterminismFinder {
  Nondeterminism out;
  void operator()(const Expr& x) {
    if (out.kind != Nondeterminism::Kind::None) return;
    if (const auto* fn = x.as<expr::Function>()) {
      std::string upper = upper_ascii(fn->name);
      if (convert_services().is_volatile_call(upper, fn->args)) {
        out = {Nondeterminism::Kind::VolatileCall, fn->name};
      } else if (jsonpath_call_needs_timezone(upper, fn->args)) {
        out.kind = Nondeterminism::Kind::TimeZoneJsonPath;
      }
    } else if (const auto* b = x.as<expr::BinaryOp>()) {
      bool tz = false;
      switch (b->op) {
        case BinaryOperator::JsonPathExistsTz: case BinaryOperator::JsonPathMatchTz:
          tz = true;
          break;
        case BinaryOperator::JsonPathExists:
          tz = jsonpath_arg_needs_timezone(&*b->right);
          break;
        case BinaryOperator::JsonPathMatch: {
          auto lt = infer_expr_type(*b->left);
          auto rt = infer_expr_type(*b->right);
          bool left_json = !lt || lt->is(ValueKind::Json) || lt->is(ValueKind::Jsonb);
          bool right_text = !rt || rt->is(ValueKind::Text);
          tz = left_json && right_text && jsonpath_arg_needs_timezone(&*b->right);
          break;
        }
        default:
          break;
      }
      if (tz) out.kind = Nondeterminism::Kind::TimeZoneJsonPath;
    }
  }
};

template <class Finder, class T, class Visit>
Finder run(const T& n, Visit visit, Finder f = {}) {
  visit(n, f);
  return f;
}

}  // namespace

bool expr_contains_subquery(const Expr& e) { return run<SubqueryFinder>(e, visit_expr<SubqueryFinder>).found; }
bool select_contains_subquery(const SelectStmt& s) {
  return run<SubqueryFinder>(s, visit_select<SubqueryFinder>).found;
}
bool query_body_contains_subquery(const SelectBody& b) {
  return run<SubqueryFinder>(b, visit_body<SubqueryFinder>).found;
}
bool statement_contains_subquery(const Statement& s) {
  return run<SubqueryFinder>(s, visit_statement<SubqueryFinder>).found;
}

std::string find_forbidden_construct(const Expr& e, bool qualified_columns_allowed) {
  return run(e, visit_expr<ForbiddenFinder>, ForbiddenFinder{qualified_columns_allowed, {}}).finding;
}
std::string find_forbidden_construct_in_select(const SelectStmt& s) {
  return run<ForbiddenFinder>(s, visit_select<ForbiddenFinder>).finding;
}
std::string find_forbidden_construct_in_query_body(const SelectBody& b) {
  return run<ForbiddenFinder>(b, visit_body<ForbiddenFinder>).finding;
}
std::string find_forbidden_construct_in_statement(const Statement& s) {
  return run<ForbiddenFinder>(s, visit_statement<ForbiddenFinder>).finding;
}

Nondeterminism find_nondeterministic_call(const Expr& e) {
  return run<NondeterminismFinder>(e, visit_expr<NondeterminismFinder>).out;
}
Nondeterminism find_nondeterministic_call_in_select(const SelectStmt& s) {
  return run<NondeterminismFinder>(s, visit_select<NondeterminismFinder>).out;
}
Nondeterminism find_nondeterministic_call_in_query_body(const SelectBody& b) {
  return run<NondeterminismFinder>(b, visit_body<NondeterminismFinder>).out;
}
Nondeterminism find_nondeterministic_call_in_statement(const Statement& s) {
  return run<NondeterminismFinder>(s, visit_statement<NondeterminismFinder>).out;
}

Result<void, SqlError> check_deterministic_expr(const Expr& e, std::string_view context) {
  Nondeterminism n = find_nondeterministic_call(e);
  if (n.kind == Nondeterminism::Kind::VolatileCall)
    return fail(SqlError::unsupported("volatile function " + n.function + "() not allowed in " + std::string(context)));
  if (n.kind == Nondeterminism::Kind::TimeZoneJsonPath)
    return fail(SqlError::unsupported("session-time-zone-dependent JSON path evaluation not allowed in " +
                                      std::string(context)));
  return {};
}

conv::R<void> conv::check_no_window_or_aggregate(const Node* n, std::string_view context) {
  if (!n) return {};
  switch (n->kind) {
    case NodeKind::Binary: {
      // Left spine iteratively: operator chains are as deep as they are long.
      std::vector<const Node*> spine;
      while (n->kind == NodeKind::Binary) {
        spine.push_back(n);
        n = n->kid(0);
      }
      DZ_CHECK(check_no_window_or_aggregate(n, context));
      for (size_t i = spine.size(); i-- > 0;) DZ_CHECK(check_no_window_or_aggregate(spine[i]->kid(1), context));
      return {};
    }
    case NodeKind::Unary: case NodeKind::Cast: case NodeKind::Nested:
      return check_no_window_or_aggregate(n->kid(0), context);
    case NodeKind::Case:
      for (size_t i = 2; i < n->kids.size(); ++i) DZ_CHECK(check_no_window_or_aggregate(n->kids[i], context));
      return check_no_window_or_aggregate(n->kid(1), context);
    case NodeKind::Function: {
      if (n->kid(3)) return fail(SqlError::unsupported("window functions are not allowed in " + std::string(context)));
      const Node* last = n->kid(0)->kids.back();
      static constexpr std::string_view kAggregates[] = {
          "SUM", "AVG", "MIN", "MAX", "COUNT", "EVERY", "BIT_OR", "STDDEV", "BIT_AND", "BOOL_OR", "VAR_POP",
          "BOOL_AND", "VARIANCE", "VAR_SAMP", "ARRAY_AGG", "STRING_AGG", "STDDEV_POP", "STDDEV_SAMP",
          "GROUP_CONCAT"};
      std::string upper = upper_ascii(last->text);
      for (auto a : kAggregates)
        if (upper == a)
          return fail(SqlError::unsupported("aggregate functions are not allowed in " + std::string(context)));
      const Node* args = n->kid(1);
      if (!args) return {};
      const Node* list = args->kid(0);
      if (list->kids.size() == 1 && list->kids[0]->kind == NodeKind::Query) return {};
      for (const Node* a : list->kids) {
        if (a->kind == NodeKind::NamedArg || a->kind == NodeKind::Wildcard || a->kind == NodeKind::QualifiedWildcard)
          continue;
        DZ_CHECK(check_no_window_or_aggregate(a, context));
      }
      return {};
    }
    default:
      return {};
  }
}

std::optional<DataType> infer_expr_type(const Expr& e) {
  if (const auto* lit = e.as<expr::Literal>()) {
    const Value& v = lit->value;
    if (v.is(ValueKind::Vector)) return DataType::vector(static_cast<uint16_t>(v.as_vector().size()));
    return DataType(v.kind());
  }
  if (const auto* b = e.as<expr::BoundColumn>()) {
    if (b->value.is(ValueKind::Vector)) return DataType::vector(static_cast<uint16_t>(b->value.as_vector().size()));
    return DataType(b->value.kind());
  }
  if (const auto* fn = e.as<expr::Function>()) {
    auto kind = fts_query_function_kind(fn->name);
    if (!kind) return std::nullopt;
    return DataType(*kind == 0 ? ValueKind::TsVector : ValueKind::TsQuery);
  }
  if (const auto* cast = e.as<expr::Cast>()) return cast->data_type;
  if (const auto* coll = e.as<expr::Collate>()) return infer_expr_type(*coll->expr);
  return std::nullopt;
}

bool jsonpath_arg_needs_timezone(const Expr* arg) {
  if (!arg) return true;
  auto text = constant_path_text(*arg);
  if (!text) return true;
  auto path = jsonpath::parse_json_path(*text);
  if (!path) return true;
  if (path->root.is_predicate()) return jsonpath::jsonpath_pred_needs_timezone(*path->root.pred);
  return jsonpath::jsonpath_expr_needs_timezone(*path->root.expr);
}

bool jsonpath_call_needs_timezone(std::string_view name, const std::vector<Expr>& args) {
  static constexpr std::string_view kAlways[] = {"JSONB_PATH_EXISTS_TZ", "JSONB_PATH_MATCH_TZ", "JSONB_PATH_QUERY_TZ",
                                                 "JSONB_PATH_QUERY_FIRST_TZ", "JSONB_PATH_QUERY_ARRAY_TZ"};
  static constexpr std::string_view kByPath[] = {"JSON_VALUE", "JSON_QUERY", "JSON_EXISTS", "JSONB_PATH_EXISTS",
                                                 "JSONB_PATH_MATCH", "JSONB_PATH_QUERY_FIRST",
                                                 "JSONB_PATH_QUERY_ARRAY"};
  for (auto n : kAlways)
    if (name == n) return true;
  for (auto n : kByPath)
    if (name == n) return jsonpath_arg_needs_timezone(args.size() >= 2 ? &args[1] : nullptr);
  return false;
}

}  // namespace dz::sql
