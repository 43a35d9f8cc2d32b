#include "sql/eval/volatility.hpp"

#include <vector>

#include "sql/eval/column_map.hpp"
#include "sql/json/path_arg.hpp"

namespace dz::sql {

namespace {

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

void walk(const Expr& e, std::optional<std::string>& found);

void walk_all(std::span<const Expr> list, std::optional<std::string>& found) {
  for (const Expr& e : list) walk(e, found);
}
template <class T>
void walk_opt(const std::optional<Box<T>>& b, std::optional<std::string>& found) {
  if (b) find_volatile_call(**b, found);
}
void walk_columns(const std::vector<SelectColumn>& cols, std::optional<std::string>& found) {
  for (const SelectColumn& c : cols) {
    if (c.expr) walk(**c.expr, found);
  }
}
void walk_order(const std::vector<OrderByItem>& items, std::optional<std::string>& found) {
  for (const OrderByItem& o : items) walk(*o.expr, found);
}

void walk_window(const WindowSpec& spec, std::optional<std::string>& found) {
  walk_all(spec.partition_by, found);
  walk_order(spec.order_by, found);
  if (spec.frame) {
    if (spec.frame->start.offset) walk(**spec.frame->start.offset, found);
    if (spec.frame->end && spec.frame->end->offset) walk(**spec.frame->end->offset, found);
  }
}

void walk(const Expr& e, std::optional<std::string>& found) {
  using namespace expr;
  if (auto* n = e.as<Function>()) {
    if (!found && is_volatile_call(str_to_ascii_uppercase(n->name), n->args)) found = n->name;
    walk_all(n->args, found);
    if (n->filter) walk(**n->filter, found);
  } else if (e.as<BinaryOp>() != nullptr) {
    // Operator chains lean left without limit: a loop, in the recursion's order.
    std::vector<const BinaryOp*> links;
    const Expr* x = &e;
    for (; x->as<BinaryOp>() != nullptr; x = &*x->as<BinaryOp>()->left) links.push_back(x->as<BinaryOp>());
    walk(*x, found);
    for (size_t i = links.size(); i-- > 0;) walk(*links[i]->right, found);
  } else if (auto* n = e.as<IsDistinctFrom>()) {
    walk(*n->left, found);
    walk(*n->right, found);
  } else if (auto* n = e.as<UnaryOp>()) {
    walk(*n->expr, found);
  } else if (auto* n = e.as<IsNull>()) {
    walk(*n->expr, found);
  } else if (auto* n = e.as<IsNotNull>()) {
    walk(*n->expr, found);
  } else if (auto* n = e.as<Cast>()) {
    walk(*n->expr, found);
  } else if (auto* n = e.as<Collate>()) {
    walk(*n->expr, found);
  } else if (auto* n = e.as<InSubquery>()) {
    walk(*n->expr, found);
    find_volatile_call(*n->subquery, found);
  } else if (auto* n = e.as<InList>()) {
    walk(*n->expr, found);
    walk_all(n->list, found);
  } else if (auto* n = e.as<InSet>()) {
    walk(*n->expr, found);
  } else if (auto* n = e.as<Exists>()) {
    find_volatile_call(*n->subquery, found);
  } else if (auto* n = e.as<ScalarSubquery>()) {
    find_volatile_call(*n->subquery, found);
  } else if (auto* n = e.as<Between>()) {
    walk(*n->expr, found);
    walk(*n->low, found);
    walk(*n->high, found);
  } else if (auto* n = e.as<Like>()) {
    walk(*n->expr, found);
    walk(*n->pattern, found);
    if (n->escape) walk(**n->escape, found);
  } else if (auto* n = e.as<Case>()) {
    if (n->operand) walk(**n->operand, found);
    for (const auto& [when, then] : n->conditions) {
      walk(when, found);
      walk(then, found);
    }
    if (n->else_result) walk(**n->else_result, found);
  } else if (auto* n = e.as<Coalesce>()) {
    walk_all(n->args, found);
  } else if (auto* n = e.as<ArrayLiteral>()) {
    walk_all(n->elements, found);
  } else if (auto* n = e.as<Quantified>()) {
    walk(*n->left, found);
    if (n->right.subquery) find_volatile_call(**n->right.subquery, found);
    if (n->right.array) walk(**n->right.array, found);
  } else if (auto* n = e.as<WindowFunction>()) {
    walk_all(n->args, found);
    walk_window(n->spec, found);
  }
}

}  // namespace

bool is_volatile_function(std::string_view u, size_t arg_count) {
  if (u == "AGE") return arg_count == 1;
  return u == "NOW" || u == "RAND" || u == "RANDOM" || u == "LOCALTIME" || u == "LOCALTIMESTAMP" ||
         u == "CURRENT_DATE" || u == "CURRENT_TIME" || u == "CURRENT_TIMESTAMP" || u == "CLOCK_TIMESTAMP" ||
         u == "STATEMENT_TIMESTAMP" || u == "TRANSACTION_TIMESTAMP" || u == "AT_TIMEZONE";
}

bool is_volatile_call(std::string_view u, std::span<const Expr> args) {
  if (is_volatile_function(u, args.size())) return true;
  if (u != "DATE" && u != "TIME" && u != "DATETIME") return false;
  if (args.empty()) return true;
  const auto* lit = args[0].as<expr::Literal>();
  return lit != nullptr && lit->value.is(ValueKind::Text) && ieq(trim_unicode_whitespace(lit->value.as_text()), "now");
}

void find_volatile_call(const Expr& e, std::optional<std::string>& found) { walk(e, found); }

void find_volatile_call(const SelectStmt& s, std::optional<std::string>& found) {
  if (s.from_subquery) find_volatile_call(*(*s.from_subquery)->query, found);
  if (s.from_args) walk_all(*s.from_args, found);
  if (s.from_json_table) walk(*(*s.from_json_table)->source, found);
  walk_columns(s.columns, found);
  for (const JoinClause& j : s.joins) {
    if (j.subquery) find_volatile_call(*(*j.subquery)->query, found);
    if (j.table.args) walk_all(*j.table.args, found);
    if (j.on_clause) walk(**j.on_clause, found);
  }
  if (s.where_clause) walk(**s.where_clause, found);
  walk_order(s.order_by, found);
  if (s.limit) walk(**s.limit, found);
  if (s.offset) walk(**s.offset, found);
  walk_all(s.group_by, found);
  if (s.having) walk(**s.having, found);
}

void find_volatile_call(const SelectQuery& q, std::optional<std::string>& found) {
  for (const CteDefinition& c : q.ctes) find_volatile_call(c.body, found);
  find_volatile_call(q.body, found);
}

void find_volatile_call(const SelectBody& b, std::optional<std::string>& found) {
  switch (b.kind()) {
    case SelectBody::Kind::Select: find_volatile_call(*std::get<0>(b.v), found); return;
    case SelectBody::Kind::Compound: {
      const CompoundSelect& c = *std::get<1>(b.v);
      find_volatile_call(*c.left, found);
      find_volatile_call(*c.right, found);
      walk_order(c.order_by, found);
      if (c.limit) walk(**c.limit, found);
      if (c.offset) walk(**c.offset, found);
      return;
    }
    case SelectBody::Kind::Insert: find_volatile_call(Statement{*std::get<2>(b.v)}, found); return;
    case SelectBody::Kind::Update: find_volatile_call(Statement{*std::get<3>(b.v)}, found); return;
    case SelectBody::Kind::Delete: find_volatile_call(Statement{*std::get<4>(b.v)}, found); return;
  }
}

void find_volatile_call(const Statement& s, std::optional<std::string>& found) {
  if (auto* x = std::get_if<stmt::Explain>(&s.v)) {
    find_volatile_call(*x->inner, found);
  } else if (auto* q = std::get_if<SelectQuery>(&s.v)) {
    find_volatile_call(*q, found);
  } else if (auto* i = std::get_if<InsertStmt>(&s.v)) {
    if (i->returning) walk_columns(*i->returning, found);
    if (i->source.kind == InsertSource::Kind::Select && i->source.select) {
      find_volatile_call(**i->source.select, found);
    } else {
      for (const auto& row : i->source.rows) walk_all(row, found);
    }
    if (i->on_conflict && i->on_conflict->action.kind == OnConflictAction::Kind::DoUpdate) {
      for (const auto& [col, e] : i->on_conflict->action.assignments) walk(e, found);
      if (i->on_conflict->action.where_clause) walk(**i->on_conflict->action.where_clause, found);
    }
  } else if (auto* u = std::get_if<UpdateStmt>(&s.v)) {
    if (u->returning) walk_columns(*u->returning, found);
    for (const auto& [col, e] : u->assignments) walk(e, found);
    if (u->where_clause) walk(**u->where_clause, found);
  } else if (auto* d = std::get_if<DeleteStmt>(&s.v)) {
    if (d->returning) walk_columns(*d->returning, found);
    if (d->where_clause) walk(**d->where_clause, found);
  }
}

}  // namespace dz::sql
