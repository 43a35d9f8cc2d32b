#include "sql/select/subquery_isolation.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "sql/parser/convert/tree_visit.hpp"
#include "sql/parser/expr_walk.hpp"
#include "sql/schema/names.hpp"
#include "sql/select/outer_binding.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/shared_rows.hpp"

namespace dz::sql {

namespace {

bool select_names_result(const SelectStmt& s, const NamedResultTest& named);

bool body_names_result(const SelectBody& b, const NamedResultTest& named);

bool expr_names_result(const Expr& root, const NamedResultTest& named) {
  bool found = false;
  walk_operands(root, [&](const Expr& e) {
    const SelectStmt* sub = nullptr;
    if (const auto* n = e.as<expr::InSubquery>()) sub = &*n->subquery;
    if (const auto* n = e.as<expr::Exists>()) sub = &*n->subquery;
    if (const auto* n = e.as<expr::ScalarSubquery>()) sub = &*n->subquery;
    if (const auto* n = e.as<expr::Quantified>(); n != nullptr && n->right.subquery) sub = &**n->right.subquery;
    found = sub != nullptr && select_names_result(*sub, named);
    return found ? WalkStep::Stop : WalkStep::Descend;
  });
  return found;
}

bool query_names_result(const SelectQuery& q, const NamedResultTest& named) {
  for (const CteDefinition& c : q.ctes) {
    if (body_names_result(c.body, named)) return true;
  }
  return body_names_result(q.body, named);
}

bool body_names_result(const SelectBody& b, const NamedResultTest& named) {
  switch (b.kind()) {
    case SelectBody::Kind::Select: return select_names_result(*std::get<Box<SelectStmt>>(b.v), named);
    case SelectBody::Kind::Compound: {
      const CompoundSelect& c = *std::get<Box<CompoundSelect>>(b.v);
      bool found = body_names_result(*c.left, named) || body_names_result(*c.right, named);
      for (const OrderByItem& o : c.order_by) found = found || expr_names_result(*o.expr, named);
      if (c.limit) found = found || expr_names_result(**c.limit, named);
      if (c.offset) found = found || expr_names_result(**c.offset, named);
      return found;
    }
    default: return true;  // a statement body other than SELECT is not searched
  }
}

// Whether a FROM name anywhere in `s`, its subqueries and derived tables
// included, is one that a named result in scope would take.
bool select_names_result(const SelectStmt& s, const NamedResultTest& named) {
  if (!s.from_subquery && !s.from.empty() && named(fold_name(s.from))) return true;
  for (const JoinClause& j : s.joins) {
    if (!j.subquery && named(fold_name(j.table.name))) return true;
  }
  bool found = false;
  conv::for_each_select_part(
      s, [&](const Expr& e) { found = found || expr_names_result(e, named); },
      [&](const SelectQuery& q) { found = found || query_names_result(q, named); });
  return found;
}

// The columns the FROM items of `s` show a subquery, `shown` standing for
// one item's; none when an item's columns cannot be told.
std::optional<SourceScope> from_scope(const Schema& schema, const SelectStmt& s, const ShownItem* shown) {
  const CteMap none;
  SourceScope scope;
  for (size_t k = 0; k <= s.joins.size(); ++k) {
    const FromItemRef item = from_item_ref(s, k);
    std::optional<std::vector<ColumnDef>> columns;
    if (shown != nullptr && shown->at == k) {
      auto table = table_schema_from_columns(item.qualifier, shown->columns, {});
      if (!table) return std::nullopt;
      columns = std::move(table->columns);
    } else {
      columns = from_item_columns(schema, none, item.derived, item.name, item.qualifier);
    }
    if (!columns) return std::nullopt;
    scope.add(item.qualifier, *columns);
  }
  return scope;
}

}  // namespace

bool names_a_result(const NamedResultTest& named, const SelectStmt& stmt, const ShownItem* shown) {
  for (size_t k = 0; k <= stmt.joins.size(); ++k) {
    const FromItemRef item = from_item_ref(stmt, k);
    if (!item.derived && (shown == nullptr || shown->at != k) && named(fold_name(item.name))) return true;
  }
  bool found = false;
  conv::for_each_select_part(
      stmt, [&](const Expr& e) { found = found || expr_names_result(e, named); },
      [&](const SelectQuery& q) { found = found || query_names_result(q, named); });
  return found;
}

bool subqueries_stand_alone(const Schema& schema, const NamedResultTest& named, const SelectStmt& stmt,
                            const ShownItem* shown) {
  if (names_a_result(named, stmt, shown)) return false;
  const std::optional<SourceScope> scope = from_scope(schema, stmt, shown);
  if (!scope) return false;
  const CteMap none;
  const Result<bool, SqlError> reads = select_reads_outer(schema, &none, stmt, *scope, nullptr);
  return reads && !*reads;
}

bool subqueries_read_only(const Schema& schema, const NamedResultTest& named, const SelectStmt& stmt,
                          std::span<const std::string> shown) {
  if (!stmt.joins.empty() || names_a_result(named, stmt, nullptr)) return false;
  const std::optional<SourceScope> scope = from_scope(schema, stmt, nullptr);
  if (!scope) return false;
  const CteMap none;
  const Result<CapturedColumns, SqlError> read = select_outer_columns(schema, &none, stmt, *scope, nullptr);
  if (!read) return false;
  if (!*read) return true;
  const std::vector<std::string>& columns = scope->sources[0].columns;
  for (const size_t at : **read) {
    if (at >= columns.size() || std::find(shown.begin(), shown.end(), columns[at]) == shown.end()) return false;
  }
  return true;
}

}  // namespace dz::sql
