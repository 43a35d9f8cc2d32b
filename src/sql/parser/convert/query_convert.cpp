// Queries: WITH lists, set operations, SELECT blocks, ORDER BY with
// positions and output aliases, LIMIT and OFFSET.
#include <string>

#include "base/stack_room.hpp"
#include "sql/parser/convert/convert_internal.hpp"
#include "sql/parser/convert/tree_visit.hpp"
#include "sql/parser/output_name.hpp"

namespace dz::sql::conv {
namespace {

bool has_upper_identifier(const Node* n) {
  if (!n) return false;
  while (n->kind == NodeKind::Binary) {
    if (has_upper_identifier(n->kid(1))) return true;
    n = n->kid(0);
  }
  if (n->kind == NodeKind::Ident)
    for (char ch : n->text)
      if (ch >= 'A' && ch <= 'Z') return true;
  for (const Node* k : n->kids)
    if (has_upper_identifier(k)) return true;
  return false;
}

R<SelectBody> convert_set_expr(Conv& c, const Node* body) {
  switch (body->kind) {
    case NodeKind::Select: {
      SelectStmt s = DZ_TRY(convert_select(c, body));
      return SelectBody{Box<SelectStmt>(std::move(s))};
    }
    case NodeKind::SetOp: {
      // Chains of set operations nest to the left as deep as the text is
      // long: the spine is taken iteratively, in the recursive check order.
      std::vector<const Node*> spine;
      const Node* cur = body;
      while (cur->kind == NodeKind::SetOp) {
        if (cur->has(flag::kByName)) return fail(SqlError::unsupported("BY NAME set operations"));
        spine.push_back(cur);
        cur = cur->kid(0);
      }
      SelectBody acc = DZ_TRY(convert_set_expr(c, cur));
      for (size_t i = spine.size(); i-- > 0;) {
        const Node* op = spine[i];
        CompoundSelect cs;
        cs.all = op->has(flag::kAll);
        if (op->text == "UNION") {
          cs.op = SetOperator::Union;
        } else if (op->text == "INTERSECT") {
          cs.op = SetOperator::Intersect;
        } else {
          cs.op = SetOperator::Except;
        }
        cs.left = Box<SelectBody>(std::move(acc));
        cs.right = Box<SelectBody>(DZ_TRY(convert_set_expr(c, op->kid(1))));
        acc = SelectBody{Box<CompoundSelect>(std::move(cs))};
      }
      return acc;
    }
    case NodeKind::Insert: case NodeKind::Update: case NodeKind::Delete: {
      Statement s = DZ_TRY(convert_statement(c, body));
      if (body->kind == NodeKind::Insert) {
        if (s.kind() != Statement::Kind::Insert) return fail(SqlError::parse("expected INSERT in WITH-DML body"));
        return SelectBody{Box<InsertStmt>(std::move(std::get<InsertStmt>(s.v)))};
      }
      if (body->kind == NodeKind::Update) {
        if (s.kind() != Statement::Kind::Update) return fail(SqlError::parse("expected UPDATE in WITH-DML body"));
        return SelectBody{Box<UpdateStmt>(std::move(std::get<UpdateStmt>(s.v)))};
      }
      if (s.kind() != Statement::Kind::Delete) return fail(SqlError::parse("expected DELETE in WITH-DML body"));
      return SelectBody{Box<DeleteStmt>(std::move(std::get<DeleteStmt>(s.v)))};
    }
    default:
      return fail(SqlError::unsupported("unsupported set expression"));
  }
}

R<OrderByItem> convert_order_by_item(Conv& c, const Node* item) {
  const Node* e = item->kid(0);
  OrderByItem out;
  if (e->kind == NodeKind::Unary && e->text == "+") {
    Expr operand = DZ_TRY(convert_expr(c, e->kid(0)));
    auto* lit = operand.as<expr::Literal>();
    if (!lit || !(lit->value.is(ValueKind::Integer) || lit->value.is(ValueKind::Real)))
      return fail(SqlError::unsupported("unary op: +"));
    out.expr = Box<Expr>(std::move(operand));
  } else {
    out.expr = Box<Expr>(DZ_TRY(convert_expr(c, e)));
  }
  out.descending = item->has(flag::kDesc);
  if (item->has(flag::kNullsFirst)) out.nulls_first = true;
  if (item->has(flag::kNullsLast)) out.nulls_first = false;
  return out;
}

R<void> resolve_order_by_aliases(std::vector<OrderByItem>& items, const std::vector<SelectColumn>& columns) {
  for (OrderByItem& item : items) {
    const auto* col = item.expr->as<expr::Column>();
    if (!col) continue;
    const SelectColumn* match = nullptr;
    for (const SelectColumn& sc : columns) {
      if (sc.kind != SelectColumn::Kind::Expr || !sc.alias || !iequals_ascii(*sc.alias, col->name)) continue;
      if (match) return fail(SqlError::ambiguous_column(col->name));
      match = &sc;
    }
    if (!match) continue;
    std::string name = col->name;
    *item.expr = **match->expr;
    item.output_name = std::move(name);
  }
  return {};
}

// The position of an ORDER BY key written as an integer literal n or -n.
std::optional<int64_t> order_position(const Expr& e) {
  if (const auto* lit = e.as<expr::Literal>(); lit && lit->value.is(ValueKind::Integer))
    return lit->value.as_integer();
  if (const auto* u = e.as<expr::UnaryOp>(); u && u->op == UnaryOperator::Neg) {
    if (const auto* lit = u->expr->as<expr::Literal>(); lit && lit->value.is(ValueKind::Integer)) {
      int64_t v = lit->value.as_integer();
      return v == INT64_MIN ? INT64_MIN : -v;
    }
  }
  return std::nullopt;
}

}  // namespace

R<void> check_query_modifiers(const Node* query) {
  if (query->kid(5)) return fail(SqlError::unsupported("FETCH"));
  if (query->kid(6)) return fail(SqlError::unsupported("query locking clause"));
  if (query->kid(7)) return fail(SqlError::unsupported("query SETTINGS"));
  return {};
}

R<std::vector<OrderByItem>> convert_order_by_list(Conv& c, const Node* list) {
  std::vector<OrderByItem> out;
  for (const Node* item : list->kids) out.push_back(DZ_TRY(convert_order_by_item(c, item)));
  return out;
}

R<SelectBody> convert_query(Conv& c, const Node* query) {
  if (!stack_has_room()) return fail(SqlError::nested_too_deeply());
  DZ_CHECK(check_query_modifiers(query));
  SelectBody body = DZ_TRY(convert_set_expr(c, query->kid(1)));
  std::vector<OrderByItem> order;
  if (query->has(flag::kOrderByAll)) return fail(SqlError::unsupported("ORDER BY ALL"));
  if (const Node* list = query->kid(2)) order = DZ_TRY(convert_order_by_list(c, list));
  for (OrderByItem& item : order) {
    auto pos = order_position(*item.expr);
    if (!pos) continue;
    if (*pos <= 0) return fail(SqlError::invalid_value("ORDER BY position " + std::to_string(*pos) + " out of range"));
    item.output_ordinal = static_cast<uint64_t>(*pos - 1);
  }
  std::optional<Box<Expr>> limit, offset;
  if (const Node* l = query->kid(3)) limit = Box<Expr>(DZ_TRY(convert_expr(c, l)));
  if (const Node* o = query->kid(4)) offset = Box<Expr>(DZ_TRY(convert_expr(c, o)));
  switch (body.kind()) {
    case SelectBody::Kind::Select: {
      SelectStmt& s = *std::get<Box<SelectStmt>>(body.v);
      DZ_CHECK(resolve_order_by_aliases(order, s.columns));
      s.order_by = std::move(order);
      s.limit = std::move(limit);
      s.offset = std::move(offset);
      break;
    }
    case SelectBody::Kind::Compound: {
      CompoundSelect& cs = *std::get<Box<CompoundSelect>>(body.v);
      cs.order_by = std::move(order);
      cs.limit = std::move(limit);
      cs.offset = std::move(offset);
      break;
    }
    default:
      if (!order.empty() || limit || offset)
        return fail(SqlError::parse("ORDER BY / LIMIT / OFFSET not allowed on DML CTE body"));
      break;
  }
  return body;
}

R<SelectQuery> convert_select_query(Conv& c, const Node* query) {
  SelectQuery out;
  if (const Node* with = query->kid(0)) {
    out.ctes = DZ_TRY(convert_with_list(c, with));
    out.recursive = with->has(flag::kRecursive);
  }
  out.body = DZ_TRY(convert_query(c, query));
  return out;
}

R<std::vector<CteDefinition>> convert_with_list(Conv& c, const Node* with) {
  std::vector<CteDefinition> out;
  for (const Node* cte : with->kids) {
    if (!cte->text.empty()) return fail(SqlError::unsupported("CTE materialization directive"));
    const Node* q = cte->kid(2);
    if (q->kid(0)) return fail(SqlError::unsupported("nested WITH in CTE body"));
    CteDefinition def;
    def.name = lower_ascii(cte->kid(0)->text);
    for (const CteDefinition& earlier : out)
      if (earlier.name == def.name) return fail(SqlError::duplicate_cte_name(def.name));
    if (const Node* cols = cte->kid(1))
      for (const Node* col : cols->kids) def.column_aliases.push_back(lower_ascii(col->text));
    def.body = DZ_TRY(convert_query(c, q));
    out.push_back(std::move(def));
  }
  return out;
}

R<void> check_wildcard_options(const Node* options) {
  if (!options) return {};
  static constexpr const char* kTexts[] = {"wildcard ILIKE", "wildcard EXCLUDE", "wildcard EXCEPT",
                                           "wildcard REPLACE", "wildcard RENAME"};
  for (size_t i = 0; i < 5; ++i)
    if (options->kid(i)) return fail(SqlError::unsupported(kTexts[i]));
  return {};
}

SelectColumn make_expr_item(Conv& c, const Node* expr_node, Expr e, std::optional<std::string> alias) {
  SelectColumn col;
  col.kind = SelectColumn::Kind::Expr;
  col.alias = std::move(alias);
  std::string written;
  bool remember = c.fold && !col.alias;
  if (remember) {
    written = expr_output_name(e);
    if (has_upper_identifier(expr_node)) {
      Conv as_written;
      as_written.fold = false;
      if (auto unfolded = convert_expr(as_written, expr_node)) written = expr_output_name(*unfolded);
    }
  }
  col.expr = Box<Expr>(std::move(e));
  if (remember) c.written_names.insert_or_assign(&**col.expr, std::move(written));
  return col;
}

R<SelectColumn> convert_select_item(Conv& c, const Node* item) {
  const Node* e = item->kid(0);
  if (e->kind == NodeKind::Wildcard) {
    DZ_CHECK(check_wildcard_options(item->kid(2)));
    return SelectColumn{};
  }
  if (e->kind == NodeKind::QualifiedWildcard) return fail(SqlError::unsupported("qualified wildcard (table.*)"));
  Expr converted = DZ_TRY(convert_expr(c, e));
  std::optional<std::string> alias;
  if (const Node* a = item->kid(1)) alias = a->text;
  return make_expr_item(c, e, std::move(converted), std::move(alias));
}

R<SelectStmt> convert_select(Conv& c, const Node* select) {
  if (select->kid(1)) return fail(SqlError::unsupported("SELECT TOP"));
  if (select->kid(3)) return fail(SqlError::unsupported("SELECT INTO"));
  if (select->kid(10)) return fail(SqlError::unsupported("PREWHERE"));
  if (select->kid(8)) return fail(SqlError::unsupported("WINDOW definitions"));
  if (select->kid(9)) return fail(SqlError::unsupported("QUALIFY"));
  if (select->kid(0)) return fail(SqlError::unsupported("DISTINCT ON"));

  SelectStmt out;
  out.distinct = select->has(flag::kDistinct);
  if (const Node* from = select->kid(4)) {
    bool first = true;
    for (const Node* twj : from->kids) {
      FromItem item = DZ_TRY(convert_table_factor(c, twj->kid(0)));
      if (first) {
        out.from = std::move(item.name);
        out.from_alias = std::move(item.alias);
        out.from_args = std::move(item.args);
        if (item.derived) out.from_subquery = Box<DerivedTable>(std::move(*item.derived));
        if (item.json_table) out.from_json_table = Box<JsonTableSpec>(std::move(*item.json_table));
        first = false;
      } else {
        if (item.json_table) return fail(SqlError::unsupported("JSON_TABLE in extra FROM positions not supported"));
        JoinClause j;
        j.join_type = JoinType::Cross;
        j.table = TableRef{std::move(item.name), std::move(item.alias), std::move(item.args)};
        if (item.derived) j.subquery = Box<DerivedTable>(std::move(*item.derived));
        out.joins.push_back(std::move(j));
      }
      for (size_t i = 1; i < twj->kids.size(); ++i) out.joins.push_back(DZ_TRY(convert_join(c, twj->kids[i])));
    }
  }
  for (const JoinClause& j : out.joins)
    if (j.subquery && (*j.subquery)->lateral && (j.join_type == JoinType::Right || j.join_type == JoinType::FullOuter))
      return fail(SqlError::unsupported("LATERAL is not allowed on the right side of RIGHT JOIN or FULL OUTER JOIN"));
  for (const Node* item : select->kid(2)->kids) out.columns.push_back(DZ_TRY(convert_select_item(c, item)));
  if (const Node* w = select->kid(5)) out.where_clause = Box<Expr>(DZ_TRY(convert_expr(c, w)));
  if (select->has(flag::kGroupByAll)) return fail(SqlError::unsupported("GROUP BY ALL"));
  if (!select->text.empty()) return fail(SqlError::unsupported("GROUP BY modifiers"));
  if (const Node* g = select->kid(6)) out.group_by = DZ_TRY(convert_expr_list(c, g->kids));
  if (const Node* h = select->kid(7)) out.having = Box<Expr>(DZ_TRY(convert_expr(c, h)));
  return out;
}

}  // namespace dz::sql::conv
