#include "sql/select/source_pushdown.hpp"

#include <algorithm>
#include <unordered_set>

#include "sql/access/access_path.hpp"
#include "sql/eval/binary_op.hpp"
#include "sql/eval/volatility.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/parser/expr_walk.hpp"
#include "sql/schema/names.hpp"
#include "sql/select/expr_properties.hpp"
#include "sql/select/join_where_split.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/quiet_condition.hpp"

namespace dz::sql {

namespace {

bool is_reference(const Expr& e) { return e.as<expr::Column>() != nullptr || e.as<expr::QualifiedColumn>() != nullptr; }

// The source's column names (folded) as the outer statement reads them:
// the aliases, else the names of the first SELECT's items; nothing when a
// name repeats or an item is a wildcard.
std::optional<std::vector<std::string>> output_names(const SelectBody& body, const std::vector<std::string>& aliases) {
  const SelectBody* first = &body;
  while (first->kind() == SelectBody::Kind::Compound) first = &*std::get<Box<CompoundSelect>>(first->v)->left;
  if (first->kind() != SelectBody::Kind::Select) return std::nullopt;
  const SelectStmt& s = *std::get<Box<SelectStmt>>(first->v);
  if (!aliases.empty() && aliases.size() != s.columns.size()) return std::nullopt;  // restriction 3
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  for (size_t i = 0; i < s.columns.size(); ++i) {
    if (s.columns[i].kind != SelectColumn::Kind::Expr) return std::nullopt;  // restriction 3
    names.push_back(fold_name(aliases.empty() ? select_item_name(s.columns[i]) : aliases[i]));
    if (!seen.insert(names.back()).second) return std::nullopt;  // restriction 3
  }
  return names;
}

// The output position an outer column reference names.
std::optional<size_t> output_position(const Expr& ref, std::string_view qualifier,
                                      const std::vector<std::string>& names) {
  std::string_view name;
  if (const auto* c = ref.as<expr::Column>()) {
    name = c->name;
  } else if (const auto* q = ref.as<expr::QualifiedColumn>()) {
    if (!str_eq_ignore_ascii_case(q->table, qualifier)) return std::nullopt;
    name = q->column;
  } else {
    return std::nullopt;
  }
  const std::string folded = fold_name(name);
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == folded) return i;
  }
  return std::nullopt;
}

// A condition whose evaluation cannot fail and whose operands are read, not
// computed per row: comparisons, NULL tests, IS [NOT] DISTINCT FROM,
// BETWEEN and IN lists of literals, parameters, columns and expressions
// computed once that do not fail for this run, under AND, OR and NOT.
// `column` is asked about each column operand.
template <class F>
bool quiet_condition(const Expr& e, F&& column) {
  return quiet_condition_of(e, [&](const Expr& x) {
    if (x.as<expr::Literal>() != nullptr || x.as<expr::Parameter>() != nullptr) return true;
    if (is_reference(x)) return column(x);
    return expr_is_row_independent(x) && !computed_constant_fails(x);
  });
}

// The one output position a conjunct of the outer WHERE reads, when it may
// be tested inside the source: it cannot fail, reads that column bare (so
// it compares under the column's own collation, the one its groups and
// DISTINCT rows were formed by) and names no other collation, explicit or
// that of an enclosing statement's value bound into it.
std::optional<size_t> conjunct_column(const Expr& conjunct, std::string_view qualifier,
                                      const std::vector<std::string>& names) {
  const bool collated = !walk_operands(conjunct, [](const Expr& n) {
    const bool other = n.as<expr::Collate>() != nullptr || n.as<expr::BoundColumn>() != nullptr ||
                       n.as<expr::InputRef>() != nullptr;
    return other ? WalkStep::Stop : WalkStep::Descend;
  });
  if (collated) return std::nullopt;  // restriction 4
  std::optional<size_t> at;
  bool one = true;
  const bool quiet = quiet_condition(conjunct, [&](const Expr& ref) {
    const std::optional<size_t> p = output_position(ref, qualifier, names);
    one = one && p && (!at || *at == *p);
    if (p) at = p;
    return one;
  });
  return quiet && one ? at : std::nullopt;  // restriction 4
}

// The stored table `s` reads alone, where its rows are that table's under
// its WHERE before anything groups them: no join, no other kind of FROM
// item, no LIMIT or OFFSET, subquery or volatile call.
const TableSchema* lone_stored_table(const Schema& schema, const NamedResultTest& named, const SelectStmt& s) {
  if (s.from.empty() || s.from_subquery || s.from_args || s.from_json_table || !s.joins.empty() || s.limit ||
      s.offset) {
    return nullptr;  // restriction 5
  }
  if (select_contains_subquery(s) || find_nondeterministic_call_in_select(s).kind != Nondeterminism::Kind::None) {
    return nullptr;  // restriction 5
  }
  const std::string folded = fold_name(s.from);
  if (named(folded) || schema.views.contains(folded)) return nullptr;
  return schema.lookup_table(folded);
}

// Whether `e` is a plain reference to the table column `name` of the
// table read under `qualifier`.
bool names_column(const Expr& e, std::string_view qualifier, std::string_view name) {
  if (const auto* c = e.as<expr::Column>()) return str_eq_ignore_ascii_case(c->name, name);
  if (const auto* q = e.as<expr::QualifiedColumn>()) {
    return str_eq_ignore_ascii_case(q->table, qualifier) && str_eq_ignore_ascii_case(q->column, name);
  }
  return false;
}

// Every window of `e` partitions by the column.
bool windows_partition_by(const Expr& e, std::string_view qualifier, std::string_view name) {
  return walk_operands(e, [&](const Expr& n) {
    const auto* w = n.as<expr::WindowFunction>();
    if (w == nullptr) return WalkStep::Descend;
    for (const Expr& p : w->spec.partition_by) {
      if (names_column(p, qualifier, name)) return WalkStep::Descend;
    }
    return WalkStep::Stop;
  });
}

bool has_aggregate(const SelectStmt& s) {
  for (const SelectColumn& c : s.columns) {
    if (c.kind == SelectColumn::Kind::Expr && expr_contains_aggregate(**c.expr, false)) return true;
  }
  for (const OrderByItem& o : s.order_by) {
    if (expr_contains_aggregate(*o.expr, false)) return true;
  }
  return s.having.has_value();
}

// The table column behind output `at` of one SELECT, with the expression
// that reads it there, when a condition on that output may be tested on the
// SELECT's stored rows: the output is a plain column of its one table, a
// GROUP BY key where it groups, and a PARTITION BY key of every window.
struct ArmColumn {
  const ColumnDef* def = nullptr;
  Expr read;
};

std::optional<ArmColumn> arm_column(const Schema& schema, const NamedResultTest& named, const SelectStmt& s,
                                    size_t at) {
  const TableSchema* table = lone_stored_table(schema, named, s);
  if (table == nullptr || at >= s.columns.size()) return std::nullopt;  // restriction 5
  const SelectColumn& item = s.columns[at];
  if (item.kind != SelectColumn::Kind::Expr || !is_reference(**item.expr)) return std::nullopt;  // restriction 6
  const std::string qualifier = s.from_alias.value_or(s.from);
  const auto* q = (*item.expr)->as<expr::QualifiedColumn>();
  if (q != nullptr && !str_eq_ignore_ascii_case(q->table, qualifier)) return std::nullopt;  // restriction 6
  const std::string& name = q != nullptr ? q->column : (*item.expr)->as<expr::Column>()->name;
  const std::optional<uint16_t> position = table->find_column(name);
  if (!position) return std::nullopt;  // restriction 6
  for (const SelectColumn& c : s.columns) {
    if (c.kind != SelectColumn::Kind::Expr) return std::nullopt;
    // An item named like the column could be what the added WHERE's name means.
    if (c.alias && str_eq_ignore_ascii_case(*c.alias, name) && !names_column(**c.expr, qualifier, name)) {
      return std::nullopt;  // restriction 6
    }
    if (!windows_partition_by(**c.expr, qualifier, name)) return std::nullopt;  // restriction 6
  }
  for (const OrderByItem& o : s.order_by) {
    if (!windows_partition_by(*o.expr, qualifier, name)) return std::nullopt;  // restriction 6
  }
  if (s.group_by.empty() ? has_aggregate(s)
                         : std::none_of(s.group_by.begin(), s.group_by.end(),
                                        [&](const Expr& g) { return names_column(g, qualifier, name); })) {
    return std::nullopt;  // restriction 6
  }
  return ArmColumn{&table->columns[*position], **item.expr};
}

// `conjunct`, whose column references all name output `at`, reading the
// column behind it.
Expr reading(const Expr& conjunct, const Expr& column) {
  Expr out = conjunct;
  walk_operands(out, [&](Expr& n) {
    if (!is_reference(n)) return WalkStep::Descend;
    n = column;
    return WalkStep::Skip;
  });
  return out;
}

// Adds `conjunct` to the WHERE of every SELECT of `body`, when each may
// take it and, across a set operation, the column has one type and
// collation in every arm; false (and `body` partly changed) otherwise.
bool push_into_body(const Schema& schema, const NamedResultTest& named, SelectBody& body, size_t at,
                    const Expr& conjunct, const ColumnDef*& first) {
  if (body.kind() == SelectBody::Kind::Compound) {
    CompoundSelect& c = *std::get<Box<CompoundSelect>>(body.v);
    if (c.limit || c.offset) return false;  // restriction 5
    return push_into_body(schema, named, *c.left, at, conjunct, first) &&
           push_into_body(schema, named, *c.right, at, conjunct, first);
  }
  if (body.kind() != SelectBody::Kind::Select) return false;
  SelectStmt& s = *std::get<Box<SelectStmt>>(body.v);
  const std::optional<ArmColumn> column = arm_column(schema, named, s, at);
  if (!column) return false;
  if (first == nullptr) first = column->def;
  // restriction 7
  if (!(first->data_type == column->def->data_type) || first->collation != column->def->collation) return false;
  Expr added = reading(conjunct, column->read);
  s.where_clause = s.where_clause ? Box<Expr>(Expr(expr::BinaryOp{*s.where_clause, BinaryOperator::And,
                                                                   Box<Expr>(std::move(added))}))
                                  : Box<Expr>(std::move(added));
  return true;
}

}  // namespace

std::optional<SelectQuery> source_with_outer_conditions(const Schema& schema, const NamedResultTest& named,
                                                        const SelectQuery& source, std::string_view qualifier,
                                                        const std::vector<std::string>& aliases,
                                                        const SelectStmt& outer) {
  if (!outer.where_clause || !outer.joins.empty()) return std::nullopt;  // restriction 1
  if (!source.ctes.empty() || source.recursive) return std::nullopt;   // restriction 2
  const std::optional<std::vector<std::string>> names = output_names(source.body, aliases);
  if (!names) return std::nullopt;  // restriction 3
  std::optional<SelectQuery> out;
  for (const Expr* conjunct : split_conjuncts(**outer.where_clause)) {
    const std::optional<size_t> at = conjunct_column(*conjunct, qualifier, *names);
    if (!at) continue;
    SelectBody body = out ? out->body : source.body;
    const ColumnDef* first = nullptr;
    if (!push_into_body(schema, named, body, *at, *conjunct, first)) continue;
    // A source with WITH items is never pushed into: the body is all it holds.
    if (out) {
      out->body = std::move(body);
    } else {
      out.emplace(SelectQuery{{}, source.recursive, std::move(body)});
    }
  }
  return out;
}

std::optional<SelectStmt> item_reader(const SelectStmt& stmt, size_t position) {
  if (stmt.joins.empty()) return position == 0 ? std::optional<SelectStmt>(stmt) : std::nullopt;
  if (position > stmt.joins.size()) return std::nullopt;
  if (position > 0) {
    const JoinType own = stmt.joins[position - 1].join_type;
    if (own != JoinType::Inner && own != JoinType::Cross) return std::nullopt;  // restriction 1
  }
  for (size_t k = position; k < stmt.joins.size(); ++k) {
    const JoinType later = stmt.joins[k].join_type;
    if (later == JoinType::Right || later == JoinType::FullOuter) return std::nullopt;  // restriction 1
  }
  SelectStmt reader;
  if (position == 0) {
    reader.from = stmt.from;
    reader.from_alias = stmt.from_subquery ? std::optional<std::string>((*stmt.from_subquery)->alias) : stmt.from_alias;
  } else {
    const JoinClause& j = stmt.joins[position - 1];
    reader.from = j.table.name;
    reader.from_alias = j.subquery ? std::optional<std::string>((*j.subquery)->alias) : j.table.alias;
  }
  const std::string qualifier = reader.from_alias.value_or(reader.from);
  std::vector<Expr> own;
  // An INNER join's ON filters the item's rows as the WHERE does.
  std::vector<const Expr*> conjuncts;
  if (stmt.where_clause) conjuncts = split_conjuncts(**stmt.where_clause);
  if (position > 0 && stmt.joins[position - 1].on_clause && stmt.joins[position - 1].join_type == JoinType::Inner) {
    for (const Expr* c : split_conjuncts(**stmt.joins[position - 1].on_clause)) conjuncts.push_back(c);
  }
  for (const Expr* conjunct : conjuncts) {
    bool refs = false;
    const bool only_own = walk_operands(*conjunct, [&](const Expr& n) {
      if (n.as<expr::Column>() != nullptr) return WalkStep::Stop;
      const auto* q = n.as<expr::QualifiedColumn>();
      if (q == nullptr) return WalkStep::Descend;
      refs = true;
      return str_eq_ignore_ascii_case(q->table, qualifier) ? WalkStep::Skip : WalkStep::Stop;
    });
    if (only_own && refs) own.push_back(*conjunct);
  }
  std::optional<Expr> where = conjoin(std::move(own));
  if (!where) return std::nullopt;
  reader.where_clause = Box<Expr>(std::move(*where));
  return reader;
}

std::optional<SelectQuery> derived_with_outer_conditions(const Schema& schema, const NamedResultTest& named,
                                                         const DerivedTable& derived, const SelectStmt& reader) {
  if (derived.lateral) return std::nullopt;  // restriction 1
  return source_with_outer_conditions(schema, named, *derived.query, reader.from_alias.value_or(derived.alias), {},
                                      reader);
}

std::optional<SelectQuery> view_with_outer_conditions(const Schema& schema, const ViewDef& view,
                                                      const SelectQuery& parsed, const SelectStmt& reader) {
  const NamedResultTest none = [](std::string_view) { return false; };
  return source_with_outer_conditions(schema, none, parsed, reader.from_alias.value_or(reader.from),
                                      view.column_aliases, reader);
}

}  // namespace dz::sql
