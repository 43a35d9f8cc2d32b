#include "sql/select/source_merge.hpp"

#include "base/stack_room.hpp"

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sql/parser/convert/expr_checks.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/parser/expr_walk.hpp"
#include "sql/parser/output_name.hpp"
#include "sql/schema/names.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/source_pushdown.hpp"
#include "sql/select/subquery_isolation.hpp"
#include "sql/select/view_depth.hpp"

namespace dz::sql {

namespace {

// More merges than this in one statement means views nested past any use;
// the statement then runs as written.
constexpr size_t kMaxMerges = 32;

// The view and WITH item bodies being taken merged inside one another on
// this thread.
thread_local uint32_t bodies_being_merged = 0;

// View and WITH item bodies taken merged on this thread since it started,
// which tests read to bound the work a statement over views makes.
thread_local uint64_t bodies_merged = 0;

// What one merge of a statement has learnt of the views it met, so that a
// view met again (after the level above it merged, a retry meets it once
// more) costs nothing: merging the chain below anew at each meeting made a
// chain of views cost twice over at every level that stays whole.
// `bodies`: a view's body merged as far as it goes, or null where it may
// not merge, by the depth it was taken at too (past `kMaxViewDepth` a body
// stays as written). `one_table`: whether the view could merge to one
// stored table's rows (`may_merge_to_one_table`).
struct ViewBodyKey {
  std::string view;
  uint32_t depth = 0;
  bool operator==(const ViewBodyKey&) const = default;
};
struct ViewBodyKeyHash {
  size_t operator()(const ViewBodyKey& k) const { return std::hash<std::string>{}(k.view) ^ k.depth; }
};
struct MergeMemo {
  std::unordered_map<ViewBodyKey, std::shared_ptr<const SelectStmt>, ViewBodyKeyHash> bodies;
  std::unordered_map<std::string, bool> one_table;
};

// The memo of the merge running on this thread: each entry point makes its
// own, since the named results in scope (which a body's merge reads) are
// fixed for one merge alone.
thread_local MergeMemo* merge_memo = nullptr;

struct MergeMemoScope {
  MergeMemo memo;
  MergeMemo* outer = merge_memo;
  MergeMemoScope() { merge_memo = &memo; }
  ~MergeMemoScope() { merge_memo = outer; }
  MergeMemoScope(const MergeMemoScope&) = delete;
  MergeMemoScope& operator=(const MergeMemoScope&) = delete;
};

// A source's columns as the statement around it sees them.
struct Source {
  std::string qualifier;             // as the outer statement writes it
  std::vector<std::string> names;    // folded, as a materialized result names them
  std::vector<std::string> written;  // the same as the result shows them
  std::vector<Expr> exprs;           // the expression behind each column
  bool passthrough = false;          // `SELECT * FROM t`: a wildcard stays a wildcard
  // The body as it merges: a derived table's as the statement being merged
  // holds it, or `merged_body`, a view's or WITH item's merged here.
  const SelectStmt* inner = nullptr;
  std::shared_ptr<const SelectStmt> merged_body;
};

// How a column reference found in the outer statement is answered.
enum class RefStep : uint8_t { Keep, Replace, Refuse };
struct RefAnswer {
  RefStep step = RefStep::Refuse;
  Expr with;  // Replace
};
RefAnswer keep() { return RefAnswer{RefStep::Keep, Expr()}; }
RefAnswer refuse() { return RefAnswer{RefStep::Refuse, Expr()}; }
RefAnswer replace_with(Expr e) { return RefAnswer{RefStep::Replace, std::move(e)}; }

std::string short_name(std::string_view folded) {
  const size_t dot = folded.rfind('.');
  return std::string(dot == std::string_view::npos ? folded : folded.substr(dot + 1));
}

struct Lookup {
  bool found = false;
  bool ambiguous = false;
  size_t index = 0;
};

// A name among a result's columns as its column map finds it: the full
// name, else a short name (after the last dot) that one column alone has.
Lookup find_column(const std::vector<std::string>& names, std::string_view name, bool allow_short = true) {
  const std::string key = fold_name(name);
  Lookup out;
  for (int pass = 0; pass < (allow_short ? 2 : 1) && !out.found; ++pass) {
    for (size_t i = 0; i < names.size(); ++i) {
      if ((pass == 0 ? names[i] : short_name(names[i])) != key) continue;
      if (out.found) out.ambiguous = true;
      out.found = true;
      out.index = i;
    }
  }
  return out;
}

bool has_column(const TableSchema& table, std::string_view name) {
  for (const ColumnDef& c : table.columns) {
    if (str_eq_ignore_ascii_case(c.name, name)) return true;
  }
  return false;
}

// The stored table a FROM name means where a named result or a view does
// not come first.
const TableSchema* stored_table(const Schema& schema, const NamedResultTest& named, std::string_view name) {
  const std::string folded = fold_name(name);
  if (named(folded) || schema.views.contains(folded)) return nullptr;
  return schema.lookup_table(folded);
}

// Rewrites every column reference under `root` by `answer`; false when one
// is refused. Subqueries are never entered: a merged statement holds none.
template <class F>
bool rewrite_references(Expr& root, F&& answer) {
  return walk_operands(root, [&](Expr& n) {
    if (!n.as<expr::Column>() && !n.as<expr::QualifiedColumn>()) return WalkStep::Descend;
    const RefAnswer a = answer(static_cast<const Expr&>(n));
    if (a.step == RefStep::Refuse) return WalkStep::Stop;
    if (a.step == RefStep::Replace) n = a.with;
    return WalkStep::Skip;
  });
}

bool mentions_columns(const std::optional<Box<Expr>>& e) {
  return e && !walk_operands(**e, [](const Expr& n) {
    return n.as<expr::Column>() || n.as<expr::QualifiedColumn>() ? WalkStep::Stop : WalkStep::Descend;
  });
}

bool names_a_qualifier(const SelectStmt& s) {
  auto qualified = [](const Expr& e) {
    return !walk_operands(e, [](const Expr& n) {
      return n.as<expr::QualifiedColumn>() ? WalkStep::Stop : WalkStep::Descend;
    });
  };
  for (const SelectColumn& c : s.columns) {
    if (c.kind == SelectColumn::Kind::Expr && qualified(**c.expr)) return true;
  }
  return s.where_clause && qualified(**s.where_clause);
}

// Whether the rows of `s` are those of its FROM list under its WHERE, each
// column an expression of one row evaluated once: nothing that groups,
// orders, limits, reads other statements or gives a new value per call.
// In two halves: the clauses present, told at once, and the expressions
// and derived tables searched, which a merge tests last, since a nest
// below makes the search long.
bool clauses_only_filter_and_narrow(const SelectStmt& s) {
  if ((s.from.empty() && !s.from_subquery) || s.from_args || s.from_json_table || s.distinct || s.having ||
      s.limit || s.offset || !s.order_by.empty() || !s.group_by.empty()) {
    return false;
  }
  if (s.from_subquery && (*s.from_subquery)->lateral) return false;
  for (const JoinClause& j : s.joins) {
    if (j.table.args || (j.subquery && (*j.subquery)->lateral)) return false;
  }
  return true;
}

bool expressions_only_filter_and_narrow(const SelectStmt& s) {
  if (select_contains_subquery(s) || find_nondeterministic_call_in_select(s).kind != Nondeterminism::Kind::None) {
    return false;
  }
  for (const SelectColumn& c : s.columns) {
    if (c.kind == SelectColumn::Kind::Expr && expr_contains_aggregate(**c.expr, true)) return false;
  }
  return !(s.where_clause && expr_contains_aggregate(**s.where_clause, true));
}

// The FROM names of `s` at its own level that a named result would take.
bool reads_named_result(const SelectStmt& s, const NamedResultTest& named) {
  if (!s.from_subquery && named(fold_name(s.from))) return true;
  for (const JoinClause& j : s.joins) {
    if (!j.subquery && named(fold_name(j.table.name))) return true;
  }
  return false;
}

// A statement merged as far as it goes: `stmt` when anything changed in it
// or in the bodies of its derived tables, `merged_here` when a source of
// its own FROM list merged.
struct MergedWithin {
  std::optional<SelectStmt> stmt;
  bool merged_here = false;
};

MergedWithin merge_within(const Schema& schema, const NamedResultTest& named, const SelectStmt& stmt);

// Whether a derived table's body is one `merge_within` takes merged before
// the statement around it merges (the same bodies `describe_source` can
// describe).
bool merges_as_body(const SelectQuery& query) {
  return query.ctes.empty() && !query.recursive && query.body.kind() == SelectBody::Kind::Select;
}

// A view's or WITH item's body taken merged through the views and derived
// tables it reads, so that `SELECT *` over one gives the columns behind it;
// taken so, it counts as a view read inside another.
std::shared_ptr<const SelectStmt> merged_body_of(const Schema& schema, const NamedResultTest& named,
                                                 const SelectStmt& written) {
  MergedWithin m;
  if (views_being_read() + bodies_being_merged < kMaxViewDepth) {
    ++bodies_merged;
    ++bodies_being_merged;
    m = merge_within(schema, named, written);
    --bodies_being_merged;
  }
  return std::make_shared<const SelectStmt>(m.stmt ? std::move(*m.stmt) : written);
}

// The source `inner` makes under `qualifier` (as `describe_source`), held by
// the source where `merged_body` is given: a view's parsed text does not
// outlive the lookup.
std::optional<Source> source_of_body(const Schema& schema, const NamedResultTest& named, const SelectStmt& inner,
                                     std::shared_ptr<const SelectStmt> merged_body, std::string_view qualifier,
                                     const std::vector<std::string>& aliases) {
  // restriction 2 (its expressions are searched by the caller), 3
  if (!clauses_only_filter_and_narrow(inner) || reads_named_result(inner, named)) return std::nullopt;
  Source src;
  src.qualifier = std::string(qualifier);
  if (inner.columns.size() == 1 && inner.columns[0].kind == SelectColumn::Kind::AllColumns) {
    const TableSchema* table = inner.joins.empty() && !inner.from_subquery ? stored_table(schema, named, inner.from)
                                                                           : nullptr;
    if (table == nullptr) return std::nullopt;  // restriction 4
    src.passthrough = true;
    for (const ColumnDef& c : table->columns) {
      src.written.push_back(c.name);
      src.exprs.push_back(Expr(expr::Column{c.name}));
    }
  } else {
    for (const SelectColumn& c : inner.columns) {
      if (c.kind != SelectColumn::Kind::Expr) return std::nullopt;  // restriction 4
      src.written.push_back(select_item_name(c));
      src.exprs.push_back(**c.expr);
    }
  }
  if (!aliases.empty()) {
    if (aliases.size() != src.written.size()) return std::nullopt;  // restriction 4
    src.written = aliases;
    src.passthrough = false;
  }
  std::unordered_set<std::string> seen;
  for (const std::string& w : src.written) {
    src.names.push_back(fold_name(w));
    if (!seen.insert(src.names.back()).second) return std::nullopt;  // restriction 4
  }
  src.inner = &inner;
  src.merged_body = std::move(merged_body);
  return src;
}

// The source a query body makes under `qualifier`, when it may merge, but
// for the search of its expressions (`expressions_only_filter_and_narrow`
// on its `inner`), which the caller makes once the rest holds.
// `aliases`: the column names a view or WITH item gives its columns.
// `body_merged`: the body is a derived table's in a statement that
// `merge_within` merges, so it is already merged as far as it goes.
// The body is a query's without a WITH list (`merges_as_body`), or a WITH
// item's.
std::optional<Source> describe_source(const Schema& schema, const NamedResultTest& named, const SelectBody& body,
                                      std::string_view qualifier, const std::vector<std::string>& aliases,
                                      bool body_merged) {
  if (body.kind() != SelectBody::Kind::Select || qualifier.empty()) return std::nullopt;  // restriction 1
  const SelectStmt& written = *std::get<Box<SelectStmt>>(body.v);
  if (body_merged) return source_of_body(schema, named, written, nullptr, qualifier, aliases);
  std::shared_ptr<const SelectStmt> merged = merged_body_of(schema, named, written);
  const SelectStmt& inner = *merged;
  return source_of_body(schema, named, inner, std::move(merged), qualifier, aliases);
}

// A view's parsed body where it is a SELECT that reads no derived table,
// as a view's body may merge; null where it is not.
std::shared_ptr<const SelectQuery> mergeable_view_query(const ViewDef& view) {
  auto parsed = parse_sql(view.sql, true);
  if (!parsed) return nullptr;
  auto* query = std::get_if<SelectQuery>(&parsed->v);
  if (query == nullptr || !merges_as_body(*query)) return nullptr;  // restriction 1
  // A view's body reads no WITH item of the statement around it: one that
  // names a stored table or view the way such an item is named stays whole.
  const SelectStmt& inner = *std::get<Box<SelectStmt>>(query->body.v);
  if (inner.from_subquery) return nullptr;  // restriction 3
  for (const JoinClause& j : inner.joins) {
    if (j.subquery) return nullptr;  // restriction 3
  }
  return std::make_shared<const SelectQuery>(std::move(*query));
}

// The body of view `folded` taken merged, once per depth in the merge
// running on this thread; null where it may not merge.
std::shared_ptr<const SelectStmt> view_body(const Schema& schema, const NamedResultTest& named,
                                            const std::string& folded, const ViewDef& view) {
  const ViewBodyKey key{folded, views_being_read() + bodies_being_merged};
  if (merge_memo != nullptr) {
    if (const auto kept = merge_memo->bodies.find(key); kept != merge_memo->bodies.end()) return kept->second;
  }
  std::shared_ptr<const SelectStmt> body;
  if (const std::shared_ptr<const SelectQuery> query = mergeable_view_query(view)) {
    // Merging the body keeps its own clauses, so a body they keep whole is
    // told so before the views below it are merged: else each view of a
    // chain that stays whole would merge every one below it again when it
    // runs.
    const SelectStmt& written = *std::get<Box<SelectStmt>>(query->body.v);
    if (clauses_only_filter_and_narrow(written)) body = merged_body_of(schema, named, written);  // restriction 2
  }
  if (merge_memo != nullptr) merge_memo->bodies.emplace(key, body);
  return body;
}

// Whether view `folded`, merged, could read one stored table: its body, and
// the body of each view it reads in turn, reads one FROM item and only
// filters and narrows it, down to a stored table. Merging never takes a FROM
// item away, and a view that stays whole is no stored table, so a view
// that fails this stays whole beside other FROM items
// (`merge_joined_source`) and its body need not be merged to tell.
bool may_merge_to_one_table(const Schema& schema, const NamedResultTest& named, const std::string& folded) {
  if (merge_memo != nullptr) {
    if (const auto kept = merge_memo->one_table.find(folded); kept != merge_memo->one_table.end()) {
      return kept->second;
    }
  }
  const bool may = [&] {
    std::string name = folded;
    // A chain longer than views may be read inside one another (or a
    // cycle) is left for the merge to tell.
    for (uint32_t step = 0; step <= kMaxViewDepth; ++step) {
      if (step > 0 && named(name)) return false;
      const auto view = schema.views.find(name);
      if (view == schema.views.end()) return schema.lookup_table(name) != nullptr;
      const std::shared_ptr<const SelectQuery> query = mergeable_view_query(view->second);
      if (query == nullptr) return false;
      const SelectStmt& written = *std::get<Box<SelectStmt>>(query->body.v);
      if (!written.joins.empty() || !clauses_only_filter_and_narrow(written)) return false;
      name = fold_name(written.from);
    }
    return true;
  }();
  if (merge_memo != nullptr) merge_memo->one_table.emplace(folded, may);
  return may;
}

// The source a FROM item makes, when it is a view or a derived table that
// may merge; `joined`: the statement reads other FROM items beside it.
std::optional<Source> item_source(const Schema& schema, const NamedResultTest& named, const std::string& name,
                                  const std::optional<std::string>& alias, const DerivedTable* derived, bool joined) {
  if (derived != nullptr) {
    if (derived->lateral) return std::nullopt;  // restriction 5
    if (!merges_as_body(*derived->query)) return std::nullopt;  // restriction 1
    return describe_source(schema, named, derived->query->body, derived->alias, {}, true);
  }
  const std::string folded = fold_name(name);
  if (named(folded)) return std::nullopt;  // restriction 3
  const auto view = schema.views.find(folded);
  if (view == schema.views.end()) return std::nullopt;
  const std::string qualifier = alias.value_or(name);
  if (qualifier.empty()) return std::nullopt;  // restriction 1
  if (joined && !may_merge_to_one_table(schema, named, folded)) return std::nullopt;  // restriction 9
  std::shared_ptr<const SelectStmt> body = view_body(schema, named, folded, view->second);
  if (body == nullptr) return std::nullopt;
  const SelectStmt& inner = *body;
  return source_of_body(schema, named, inner, std::move(body), qualifier, view->second.column_aliases);
}

// The outer select list with the source's columns in place of its
// references, each item keeping the name it showed; false when a
// reference cannot be told.
template <class F>
bool rewrite_select_list(std::vector<SelectColumn>& columns, const Source& src, bool expand_wildcard, F&& answer) {
  std::vector<SelectColumn> out;
  for (SelectColumn& item : columns) {
    if (item.kind == SelectColumn::Kind::AllColumns && expand_wildcard && !src.passthrough) {
      for (size_t i = 0; i < src.exprs.size(); ++i) {
        SelectColumn c{SelectColumn::Kind::Expr, Box<Expr>(src.exprs[i]), std::nullopt};
        if (expr_output_name(src.exprs[i]) != src.written[i]) c.alias = src.written[i];
        out.push_back(std::move(c));
      }
      continue;
    }
    if (item.kind == SelectColumn::Kind::AllFromOld || item.kind == SelectColumn::Kind::AllFromNew) return false;
    if (item.kind == SelectColumn::Kind::Expr) {
      const std::string shown = select_item_name(item);
      if (!rewrite_references(**item.expr, answer)) return false;
      if (!item.alias && expr_output_name(**item.expr) != shown) item.alias = shown;
    }
    out.push_back(std::move(item));
  }
  columns = std::move(out);
  return true;
}

// An alias of the outer select list that names a source column, or a
// column the source's expressions read: GROUP BY and HAVING could take the
// name for either, so such a statement stays as written.
bool alias_shadows_column(const SelectStmt& outer, const Source& src) {
  if (outer.group_by.empty() && !outer.having) return false;
  std::unordered_set<std::string> read;
  for (const Expr& e : src.exprs) {
    walk_operands(e, [&](const Expr& n) {
      if (const auto* c = n.as<expr::Column>()) read.insert(fold_name(c->name));
      if (const auto* q = n.as<expr::QualifiedColumn>()) read.insert(fold_name(q->column));
      return WalkStep::Descend;
    });
  }
  for (const SelectColumn& c : outer.columns) {
    if (c.alias && (find_column(src.names, *c.alias).found || read.contains(fold_name(*c.alias)))) return true;
  }
  return false;
}

bool is_outer_alias(const SelectStmt& outer, std::string_view name) {
  for (const SelectColumn& c : outer.columns) {
    if (c.alias && str_eq_ignore_ascii_case(*c.alias, name)) return true;
  }
  return false;
}

// Every expression of the outer statement's own clauses through `answer`
// (`aliases_seen` tells GROUP BY and HAVING, where the select list's
// aliases may be named), the select list through `rewrite_select_list`.
template <class F>
bool rewrite_clauses(SelectStmt& s, F&& answer) {
  auto plain = [&](const Expr& ref) { return answer(ref, false); };
  auto grouped = [&](const Expr& ref) { return answer(ref, true); };
  if (s.where_clause && !rewrite_references(**s.where_clause, plain)) return false;
  for (Expr& g : s.group_by) {
    if (!rewrite_references(g, grouped)) return false;
  }
  if (s.having && !rewrite_references(**s.having, grouped)) return false;
  for (OrderByItem& o : s.order_by) {
    if (!rewrite_references(*o.expr, plain)) return false;
  }
  return true;
}

std::optional<Box<Expr>> conjoin_where(const std::optional<Box<Expr>>& inner, const std::optional<Box<Expr>>& outer) {
  if (inner && outer) return Box<Expr>(Expr(expr::BinaryOp{*inner, BinaryOperator::And, *outer}));
  return inner ? inner : outer;
}

// `s`'s clauses, every field but its FROM list, which the caller gives it:
// copying a derived table there would copy every level nested below it.
SelectStmt clauses_of(const SelectStmt& s) {
  SelectStmt out;
  out.columns = s.columns;
  out.from_args = s.from_args;
  out.from_json_table = s.from_json_table;
  out.distinct = s.distinct;
  out.where_clause = s.where_clause;
  out.order_by = s.order_by;
  out.limit = s.limit;
  out.offset = s.offset;
  out.group_by = s.group_by;
  out.having = s.having;
  return out;
}

// `s` without the derived table at FROM position `at` (0 the FROM item, k
// the k-th join), whose place the caller fills.
SelectStmt without_item(const SelectStmt& s, size_t at) {
  SelectStmt out = clauses_of(s);
  out.from = s.from;
  out.from_alias = s.from_alias;
  if (at != 0) out.from_subquery = s.from_subquery;
  out.joins.reserve(s.joins.size());
  for (size_t k = 0; k < s.joins.size(); ++k) {
    const JoinClause& j = s.joins[k];
    if (k + 1 == at) {
      out.joins.push_back(JoinClause{j.join_type, j.table, std::nullopt, j.on_clause});
    } else {
      out.joins.push_back(j);
    }
  }
  return out;
}

// The source is the outer statement's only FROM item: the outer statement
// takes the source's FROM list whole, and its WHERE before its own, so that
// AND's short-circuit keeps guarding the rows the source excludes.
std::optional<SelectStmt> merge_lone_source(const SelectStmt& outer, const Source& src) {
  if (alias_shadows_column(outer, src)) return std::nullopt;  // restriction 7
  auto answer = [&](const Expr& ref, bool aliases_seen) -> RefAnswer {
    Lookup found;
    if (const auto* q = ref.as<expr::QualifiedColumn>()) {
      if (!str_eq_ignore_ascii_case(q->table, src.qualifier)) return refuse();
      found = find_column(src.names, fold_name(q->table) + "." + q->column, false);
      if (!found.found) found = find_column(src.names, q->column);
    } else {
      const std::string& name = ref.as<expr::Column>()->name;
      found = find_column(src.names, name);
      if (!found.found) return aliases_seen && is_outer_alias(outer, name) ? keep() : refuse();
    }
    if (!found.found || found.ambiguous) return refuse();
    return replace_with(src.exprs[found.index]);
  };
  SelectStmt merged = clauses_of(outer);
  auto plain = [&](const Expr& ref) { return answer(ref, false); };
  // restriction 8
  if (!rewrite_select_list(merged.columns, src, true, plain) || !rewrite_clauses(merged, answer)) return std::nullopt;
  const SelectStmt& inner = *src.inner;
  merged.from = inner.from;
  merged.from_alias = inner.from_alias;
  merged.from_subquery = inner.from_subquery;
  merged.joins = inner.joins;
  merged.where_clause = conjoin_where(inner.where_clause, merged.where_clause);
  // A lone table that the source names only plainly keeps the source's
  // name, as EXPLAIN and error texts showed it.
  if (inner.joins.empty() && !inner.from_subquery && !inner.from_alias && !names_a_qualifier(inner)) {
    merged.from_alias = src.qualifier;
  }
  return merged;
}

// The source at FROM position `at` (0 the FROM item, k the k-th join) of a
// statement with joins, over one stored table: the table takes the
// source's place under the source's qualifier, the source's WHERE goes
// before the statement's. Only where the source's rows are never
// NULL-extended (no RIGHT or FULL join, not the right side of a LEFT join),
// so that its WHERE removes the same rows after the joins as before them.
std::optional<SelectStmt> merge_joined_source(const Schema& schema, const NamedResultTest& named,
                                              const SelectStmt& outer, size_t at, const Source& src) {
  const SelectStmt& inner = *src.inner;
  if (!inner.joins.empty() || inner.from_subquery) return std::nullopt;  // restriction 9
  const TableSchema* table = stored_table(schema, named, inner.from);
  if (table == nullptr) return std::nullopt;  // restriction 9
  for (const JoinClause& j : outer.joins) {
    if (j.join_type == JoinType::Right || j.join_type == JoinType::FullOuter) return std::nullopt;  // restriction 9
  }
  if (at > 0 && outer.joins[at - 1].join_type == JoinType::Left) return std::nullopt;  // restriction 9
  if (!src.passthrough) {
    for (const std::string& n : src.names) {
      if (n.find('.') != std::string::npos) return std::nullopt;  // restriction 9
    }
  }
  // The other items: their qualifiers and stored tables (null when not one).
  std::vector<std::pair<std::string, const TableSchema*>> others;
  auto add_other = [&](const std::string& name, const std::optional<std::string>& alias, bool derived) {
    others.emplace_back(fold_name(alias.value_or(name)), derived ? nullptr : stored_table(schema, named, name));
  };
  if (at != 0) add_other(outer.from, outer.from_alias, outer.from_subquery.has_value());
  for (size_t k = 0; k < outer.joins.size(); ++k) {
    const JoinClause& j = outer.joins[k];
    if (k + 1 == at) continue;
    add_other(j.table.name, j.subquery ? std::optional<std::string>((*j.subquery)->alias) : j.table.alias,
              j.subquery.has_value());
  }
  const std::string qualifier = fold_name(src.qualifier);
  for (const auto& [q, t] : others) {
    if (q == qualifier) return std::nullopt;  // restriction 9
  }

  // The source's expressions, their columns named through its qualifier.
  const std::string inner_qualifier = fold_name(inner.from_alias.value_or(inner.from));
  auto qualify = [&](const Expr& ref) -> RefAnswer {
    const auto* q = ref.as<expr::QualifiedColumn>();
    if (q != nullptr && fold_name(q->table) != inner_qualifier) return refuse();
    const std::string& name = q != nullptr ? q->column : ref.as<expr::Column>()->name;
    if (!has_column(*table, name)) return refuse();
    return replace_with(Expr(expr::QualifiedColumn{src.qualifier, name}));
  };
  Source qualified = src;
  for (Expr& e : qualified.exprs) {
    if (!rewrite_references(e, qualify)) return std::nullopt;  // restriction 8
  }
  std::optional<Box<Expr>> inner_where = inner.where_clause;
  if (inner_where && !rewrite_references(**inner_where, qualify)) return std::nullopt;  // restriction 8

  auto answer = [&](const Expr& ref, bool aliases_seen) -> RefAnswer {
    if (const auto* q = ref.as<expr::QualifiedColumn>()) {
      if (fold_name(q->table) != qualifier) return keep();
      const Lookup found = find_column(qualified.names, q->column);
      if (!found.found || found.ambiguous) return refuse();
      return replace_with(qualified.exprs[found.index]);
    }
    const std::string& name = ref.as<expr::Column>()->name;
    size_t elsewhere = 0;
    for (const auto& [q, t] : others) {
      if (t == nullptr) return refuse();
      elsewhere += has_column(*t, name) ? 1 : 0;
    }
    const Lookup found = find_column(qualified.names, name);
    if (found.found) {
      if (found.ambiguous || elsewhere != 0) return refuse();
      return replace_with(qualified.exprs[found.index]);
    }
    // A column of the table the source does not show would be captured.
    if (has_column(*table, name)) return refuse();
    if (elsewhere == 0 && !(aliases_seen && is_outer_alias(outer, name))) return refuse();
    return keep();
  };
  if (alias_shadows_column(outer, qualified)) return std::nullopt;  // restriction 7
  SelectStmt merged = without_item(outer, at);
  for (const SelectColumn& c : merged.columns) {
    if (c.kind == SelectColumn::Kind::AllColumns && !src.passthrough) return std::nullopt;  // restriction 9
  }
  auto plain = [&](const Expr& ref) { return answer(ref, false); };
  if (!rewrite_select_list(merged.columns, qualified, false, plain) || !rewrite_clauses(merged, answer)) {
    return std::nullopt;  // restriction 8
  }
  for (size_t k = 0; k < merged.joins.size(); ++k) {
    JoinClause& j = merged.joins[k];
    if (!j.on_clause) continue;
    // An ON condition before the source's place cannot see it yet.
    auto before = [&](const Expr& ref) -> RefAnswer {
      const auto* q = ref.as<expr::QualifiedColumn>();
      return q != nullptr && fold_name(q->table) == qualifier ? refuse() : keep();
    };
    const bool ok = k + 1 < at ? rewrite_references(**j.on_clause, before) : rewrite_references(**j.on_clause, plain);
    if (!ok) return std::nullopt;  // restriction 8
  }
  if (at == 0) {
    merged.from = inner.from;
    merged.from_alias = src.qualifier;
    merged.from_subquery.reset();
  } else {
    JoinClause& j = merged.joins[at - 1];
    j.subquery.reset();
    j.table = TableRef{inner.from, src.qualifier, std::nullopt};
  }
  merged.where_clause = conjoin_where(inner_where, merged.where_clause);
  return merged;
}

// One source merged, the first that may be, with the view it read (empty
// for a derived table).
struct Merged {
  SelectStmt stmt;
  std::string view;
};

// A source that is one stored table's rows under a WHERE, each column one
// of the table's under its own name: merged, the table takes the source's
// qualifier, so that every reference to a column the source shows, a
// subquery's too (which the merge does not rewrite), reads the same column
// as written.
bool shows_its_own_columns(const Schema& schema, const NamedResultTest& named, const Source& src) {
  const SelectStmt& inner = *src.inner;
  if (!inner.joins.empty() || inner.from_subquery || inner.from_alias || names_a_qualifier(inner)) return false;
  const TableSchema* table = stored_table(schema, named, inner.from);
  if (table == nullptr) return false;
  for (size_t i = 0; i < src.exprs.size(); ++i) {
    const auto* c = src.exprs[i].as<expr::Column>();
    if (c == nullptr || !str_eq_ignore_ascii_case(c->name, src.written[i]) || !has_column(*table, c->name)) {
      return false;
    }
  }
  return true;
}

// The same, showing every column in the table's order: no subquery can
// name a column the merge would bring into sight.
bool shows_its_table_as_is(const Schema& schema, const NamedResultTest& named, const Source& src) {
  if (!shows_its_own_columns(schema, named, src)) return false;
  const TableSchema* table = stored_table(schema, named, src.inner->from);
  if (table->columns.size() != src.exprs.size()) return false;
  for (size_t i = 0; i < src.exprs.size(); ++i) {
    if (!str_eq_ignore_ascii_case(src.written[i], table->columns[i].name)) return false;
  }
  return true;
}

// Whether a merge of `src` at position `at` leaves every subquery of the
// statement as it was. A lone source that shows its own columns keeps each
// reference a subquery makes to them, when no subquery of the merged
// statement reads a column the source hid; subqueries that read no row of
// the FROM list, before the merge and after it, answer the same over
// either. `merged` is null before the merge is made.
bool subqueries_keep_meaning(const Schema& schema, const NamedResultTest& named, const SelectStmt& stmt, size_t at,
                             const Source& src, const SelectStmt* merged) {
  if (stmt.joins.empty() && shows_its_own_columns(schema, named, src)) {
    return merged == nullptr || shows_its_table_as_is(schema, named, src) ||
           subqueries_read_only(schema, named, *merged, src.names);
  }
  if (merged != nullptr) return subqueries_stand_alone(schema, named, *merged, nullptr);
  const ShownItem shown{at, src.written};
  return subqueries_stand_alone(schema, named, stmt, &shown);
}

std::optional<Merged> merge_one(const Schema& schema, const NamedResultTest& named, const SelectStmt& stmt) {
  // Searched only once a source merges: a nest below makes it long.
  std::optional<bool> searched;
  auto has_subqueries = [&] {
    if (!searched) searched = select_contains_subquery(stmt);
    return *searched;
  };
  if ((stmt.from.empty() && !stmt.from_subquery) || stmt.from_args || stmt.from_json_table ||
      mentions_columns(stmt.limit) || mentions_columns(stmt.offset)) {
    return std::nullopt;  // restriction 6
  }
  for (const JoinClause& j : stmt.joins) {
    if (j.table.args || (j.subquery && (*j.subquery)->lateral)) return std::nullopt;  // restriction 6
  }
  auto view_of = [](const DerivedTable* derived, const std::string& name) {
    return derived != nullptr ? std::string() : fold_name(name);
  };
  for (size_t at = 0; at <= stmt.joins.size(); ++at) {
    const DerivedTable* derived = nullptr;
    const std::string* name = &stmt.from;
    const std::optional<std::string>* alias = &stmt.from_alias;
    if (at == 0) {
      if (stmt.from_subquery) derived = &**stmt.from_subquery;
    } else {
      const JoinClause& j = stmt.joins[at - 1];
      if (j.subquery) derived = &**j.subquery;
      name = &j.table.name;
      alias = &j.table.alias;
    }
    const std::optional<Source> src = item_source(schema, named, *name, *alias, derived, !stmt.joins.empty());
    if (!src) continue;
    std::optional<SelectStmt> merged = stmt.joins.empty() ? merge_lone_source(stmt, *src)
                                                          : merge_joined_source(schema, named, stmt, at, *src);
    if (!merged || !expressions_only_filter_and_narrow(*src->inner)) continue;  // restriction 2
    // restriction 10
    if (has_subqueries() && (!subqueries_keep_meaning(schema, named, stmt, at, *src, nullptr) ||
                             !subqueries_keep_meaning(schema, named, stmt, at, *src, &*merged))) {
      continue;
    }
    return Merged{std::move(*merged), view_of(derived, *name)};
  }
  return std::nullopt;
}

// Whether `name` may be read anywhere in the query other than where the
// caller looks: a FROM item naming it, or anything that cannot be searched
// (a subquery, a statement other than SELECT).
bool may_read(const SelectBody& body, std::string_view name);

bool may_read(const SelectStmt& s, std::string_view name) {
  if (select_contains_subquery(s)) return true;
  if (s.from_subquery) {
    const SelectQuery& q = *(*s.from_subquery)->query;
    if (!q.ctes.empty() || may_read(q.body, name)) return true;
  } else if (str_eq_ignore_ascii_case(s.from, name)) {
    return true;
  }
  for (const JoinClause& j : s.joins) {
    if (j.subquery) {
      const SelectQuery& q = *(*j.subquery)->query;
      if (!q.ctes.empty() || may_read(q.body, name)) return true;
    } else if (str_eq_ignore_ascii_case(j.table.name, name)) {
      return true;
    }
  }
  return false;
}

bool may_read(const SelectBody& body, std::string_view name) {
  switch (body.kind()) {
    case SelectBody::Kind::Select: return may_read(*std::get<Box<SelectStmt>>(body.v), name);
    case SelectBody::Kind::Compound: {
      const CompoundSelect& c = *std::get<Box<CompoundSelect>>(body.v);
      return c.limit || c.offset || may_read(*c.left, name) || may_read(*c.right, name);
    }
    default: return true;
  }
}

// The position of the main SELECT's one FROM item that names `name`; none
// when it names it more than once or where the name could be read
// elsewhere in the statement.
std::optional<size_t> single_from_reader(const SelectStmt& main, std::string_view name);

std::optional<size_t> single_reader(const SelectStmt& main, std::string_view name) {
  if (select_contains_subquery(main)) return std::nullopt;
  return single_from_reader(main, name);
}

// The same, the statement's subqueries left to the caller to search.
std::optional<size_t> single_from_reader(const SelectStmt& main, std::string_view name) {
  std::optional<size_t> at;
  for (size_t k = 0; k <= main.joins.size(); ++k) {
    const std::optional<Box<DerivedTable>>& derived = k == 0 ? main.from_subquery : main.joins[k - 1].subquery;
    if (derived) {
      if (!(*derived)->query->ctes.empty() || may_read((*derived)->query->body, name)) return std::nullopt;
      continue;
    }
    if (!str_eq_ignore_ascii_case(k == 0 ? main.from : main.joins[k - 1].table.name, name)) continue;
    if (at) return std::nullopt;
    at = k;
  }
  return at;
}

// The statement with the body of each derived table of its FROM list
// merged as far as it goes, bottom-up, so that each body of a nest is
// merged once however deep it goes; nothing when no body changes.
std::optional<SelectStmt> with_merged_bodies(const Schema& schema, const NamedResultTest& named,
                                             const SelectStmt& stmt) {
  auto item_at = [&stmt](size_t k) -> const std::optional<Box<DerivedTable>>& {
    return k == 0 ? stmt.from_subquery : stmt.joins[k - 1].subquery;
  };
  std::vector<std::optional<SelectStmt>> bodies(stmt.joins.size() + 1);
  bool changed = false;
  for (size_t k = 0; k < bodies.size(); ++k) {
    const std::optional<Box<DerivedTable>>& item = item_at(k);
    // A LATERAL body reads the items before it: it merges when it runs.
    if (!item || (*item)->lateral || !merges_as_body(*(*item)->query)) continue;
    ++bodies_being_merged;
    bodies[k] = merge_within(schema, named, *std::get<Box<SelectStmt>>((*item)->query->body.v)).stmt;
    --bodies_being_merged;
    changed = changed || bodies[k].has_value();
  }
  if (!changed) return std::nullopt;
  auto rebuilt = [&](size_t k) -> std::optional<Box<DerivedTable>> {
    const std::optional<Box<DerivedTable>>& item = item_at(k);
    if (!bodies[k]) return item;
    SelectQuery query;
    query.body.v = Box<SelectStmt>(std::move(*bodies[k]));
    return Box<DerivedTable>(DerivedTable{Box<SelectQuery>(std::move(query)), (*item)->lateral, (*item)->alias});
  };
  SelectStmt out = clauses_of(stmt);
  out.from = stmt.from;
  out.from_alias = stmt.from_alias;
  out.from_subquery = rebuilt(0);
  out.joins.reserve(stmt.joins.size());
  for (size_t k = 0; k < stmt.joins.size(); ++k) {
    const JoinClause& j = stmt.joins[k];
    out.joins.push_back(JoinClause{j.join_type, j.table, rebuilt(k + 1), j.on_clause});
  }
  return out;
}

MergedWithin merge_within(const Schema& schema, const NamedResultTest& named, const SelectStmt& stmt) {
  // Each level of a nest of derived tables merges on frames of its own: out
  // of stack room, the levels below stay as written, to be merged when
  // they run.
  if (!stack_has_room()) return {};
  std::optional<SelectStmt> bodies = with_merged_bodies(schema, named, stmt);
  std::optional<SelectStmt> out;
  std::unordered_set<std::string> views_met;
  for (size_t n = 0; n < kMaxMerges; ++n) {
    std::optional<Merged> next = merge_one(schema, named, out ? *out : bodies ? *bodies : stmt);
    if (!next) return out ? MergedWithin{std::move(out), true} : MergedWithin{std::move(bodies), false};
    if (!next->view.empty() && !views_met.insert(next->view).second) break;  // restriction 11
    out = std::move(next->stmt);
  }
  return MergedWithin{std::move(bodies), false};  // restriction 11
}

}  // namespace

uint64_t source_bodies_merged_on_this_thread() { return bodies_merged; }

std::optional<SelectStmt> merge_from_sources(const Schema& schema, const NamedResultTest& named,
                                             const SelectStmt& stmt) {
  const MergeMemoScope memo;
  MergedWithin merged = merge_within(schema, named, stmt);
  if (!merged.merged_here) return std::nullopt;
  return std::move(merged.stmt);
}

namespace {

// Inside the main SELECT every item of the list is in scope.
NamedResultTest names_in_scope(const NamedResultTest& named, const SelectQuery& query) {
  return [&named, &query](std::string_view folded) {
    for (const CteDefinition& item : query.ctes) {
      if (fold_name(item.name) == folded) return true;
    }
    return named(folded);
  };
}

// Whether an item of the list other than `i` may read item `i`.
bool read_by_another_item(const SelectQuery& query, size_t i) {
  for (size_t j = 0; j < query.ctes.size(); ++j) {
    if (j != i && may_read(query.ctes[j].body, query.ctes[i].name)) return true;
  }
  return false;
}

// One WITH item merged, the first that can be; nothing when none can.
std::optional<SelectQuery> merge_one_single_use_cte(const Schema& schema, const NamedResultTest& named,
                                                    const SelectQuery& query) {
  if (query.recursive || query.body.kind() != SelectBody::Kind::Select) return std::nullopt;  // restriction 12
  const NamedResultTest in_scope = names_in_scope(named, query);
  const MergeMemoScope memo;
  for (size_t i = 0; i < query.ctes.size(); ++i) {
    const CteDefinition& item = query.ctes[i];
    if (item.body.kind() != SelectBody::Kind::Select) continue;  // restriction 13
    const bool read_elsewhere = read_by_another_item(query, i);
    const SelectStmt& main = *std::get<Box<SelectStmt>>(query.body.v);
    // Subqueries that read the item, or any row of the FROM list, keep it.
    const bool subqueries = select_contains_subquery(main);
    const std::optional<size_t> at = read_elsewhere ? std::nullopt : single_from_reader(main, item.name);
    if (!at) continue;  // restriction 13
    const std::optional<std::string>& alias = *at == 0 ? main.from_alias : main.joins[*at - 1].table.alias;
    const std::optional<Source> src = describe_source(schema, in_scope, item.body, alias.value_or(item.name),
                                                      item.column_aliases, false);
    if (!src) continue;
    if (subqueries && !subqueries_keep_meaning(schema, in_scope, main, *at, *src, nullptr)) continue;  // restriction 10
    const std::optional<SelectStmt> merged =
        main.joins.empty() ? merge_lone_source(main, *src) : merge_joined_source(schema, in_scope, main, *at, *src);
    if (!merged || !expressions_only_filter_and_narrow(*src->inner)) continue;  // restriction 2
    // restriction 10
    if (subqueries && !subqueries_keep_meaning(schema, in_scope, main, *at, *src, &*merged)) continue;
    // The item leaves the list: nothing may still read it.
    const std::string folded = fold_name(item.name);
    auto is_item = [&folded](std::string_view name) { return name == folded; };
    if (subqueries && names_a_result(is_item, *merged, nullptr)) continue;  // restriction 13
    SelectQuery out;
    out.recursive = false;
    for (size_t j = 0; j < query.ctes.size(); ++j) {
      if (j != i) out.ctes.push_back(query.ctes[j]);
    }
    out.body.v = Box<SelectStmt>(*merged);
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::optional<SelectQuery> merge_single_use_ctes(const Schema& schema, const NamedResultTest& named,
                                                 const SelectQuery& query) {
  // Each merge drops an item, so this ends.
  std::optional<SelectQuery> out;
  while (std::optional<SelectQuery> next = merge_one_single_use_cte(schema, named, out ? *out : query)) {
    out = std::move(next);
  }
  return out;
}

std::optional<SelectQuery> push_into_single_read_cte(const Schema& schema, const NamedResultTest& named,
                                                     const SelectQuery& query) {
  if (query.recursive || query.body.kind() != SelectBody::Kind::Select) return std::nullopt;
  const SelectStmt& main = *std::get<Box<SelectStmt>>(query.body.v);
  if (main.from_args || main.from_json_table) return std::nullopt;
  for (size_t i = 0; i < query.ctes.size(); ++i) {
    const CteDefinition& item = query.ctes[i];
    const std::optional<size_t> at = read_by_another_item(query, i) ? std::nullopt : single_reader(main, item.name);
    const std::optional<SelectStmt> reader = at ? item_reader(main, *at) : std::nullopt;
    if (!reader) continue;
    const SelectQuery body{{}, false, item.body};
    std::optional<SelectQuery> pushed =
        source_with_outer_conditions(schema, names_in_scope(named, query), body,
                                     reader->from_alias.value_or(reader->from), item.column_aliases, *reader);
    if (!pushed) return std::nullopt;
    SelectQuery out = query;
    out.ctes[i].body = std::move(pushed->body);
    return out;
  }
  return std::nullopt;
}

}  // namespace dz::sql
