#include "sql/select/subquery_explain.hpp"

#include <optional>

#include "sql/eval/volatility.hpp"
#include "sql/schema/names.hpp"
#include "sql/select/keyed_subquery.hpp"
#include "sql/select/road_switches.hpp"
#include "sql/select/source_scope.hpp"

namespace dz::sql {

namespace {

// The stored tables of the FROM list as subqueries see them; nothing when
// an item is anything else.
std::optional<SourceScope> stored_scope(const Schema& schema, const std::vector<std::string>& cte_names,
                                        const SelectStmt& s) {
  auto stored = [&](const std::string& name) -> const TableSchema* {
    const std::string folded = fold_name(name);
    for (const std::string& c : cte_names) {
      if (fold_name(c) == folded) return nullptr;
    }
    if (schema.views.contains(folded)) return nullptr;
    return schema.table(folded);
  };
  if (s.from.empty() || s.from_subquery || s.from_args || s.from_json_table) return std::nullopt;
  SourceScope scope;
  const TableSchema* first = stored(s.from);
  if (first == nullptr) return std::nullopt;
  scope.add(s.from_alias.value_or(s.from), first->columns);
  for (const JoinClause& j : s.joins) {
    if (j.subquery || j.table.args) return std::nullopt;
    const TableSchema* t = stored(j.table.name);
    if (t == nullptr) return std::nullopt;
    scope.add(j.table.alias.value_or(j.table.name), t->columns);
  }
  return scope;
}

std::string outer_column_name(const SourceScope& scope, size_t position) {
  for (const ScopeSource& s : scope.sources) {
    if (position >= s.first && position < s.first + s.columns.size()) {
      return s.qualifiers.front() + "." + s.columns[position - s.first];
    }
  }
  return "?";
}

std::string line_for(const Schema& schema, const std::vector<std::string>& cte_names,
                     const std::optional<SourceScope>& scope, const SelectStmt& subquery) {
  const std::string plain = "SUBQUERY";
  if (!scope || !select_road_switches().keyed_subqueries.load(std::memory_order_relaxed)) return plain;
  for (const std::string& c : cte_names) {
    if (fold_name(c) == fold_name(subquery.from)) return plain;
  }
  std::optional<std::string> volatile_call;
  find_volatile_call(subquery, volatile_call);
  if (volatile_call) return plain;
  const std::optional<KeyedSubquery> keyed = KeyedSubquery::analyse(subquery, schema, nullptr, *scope, nullptr);
  if (!keyed) return plain;
  const std::string inner = fold_name(subquery.from_alias.value_or(subquery.from));
  std::string keys;
  for (const CorrelationKey& k : keyed->keys()) {
    if (!keys.empty()) keys += ", ";
    keys += inner + "." + fold_name(keyed->columns()[k.inner].name) + " = " + outer_column_name(*scope, k.outer);
  }
  return plain + " KEYED (" + keys + ")";
}

// Every subquery node reachable through the operators whose operands EXPLAIN
// counts, left to right.
void collect_subqueries(const Expr& root, std::vector<const SelectStmt*>& out) {
  using namespace expr;
  std::vector<const Expr*> work{&root};
  while (!work.empty()) {
    const Expr* x = work.back();
    work.pop_back();
    std::vector<const Expr*> children;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, InSubquery>) {
            out.push_back(&*v.subquery);
            children.push_back(&*v.expr);
          } else if constexpr (std::is_same_v<T, Exists> || std::is_same_v<T, ScalarSubquery>) {
            out.push_back(&*v.subquery);
          } else if constexpr (std::is_same_v<T, BinaryOp> || std::is_same_v<T, IsDistinctFrom>) {
            children = {&*v.left, &*v.right};
          } else if constexpr (std::is_same_v<T, UnaryOp> || std::is_same_v<T, IsNull> ||
                               std::is_same_v<T, IsNotNull> || std::is_same_v<T, Cast>) {
            children.push_back(&*v.expr);
          } else if constexpr (std::is_same_v<T, Function>) {
            for (const Expr& a : v.args) children.push_back(&a);
            if (v.filter) children.push_back(&**v.filter);
          } else if constexpr (std::is_same_v<T, InList>) {
            children.push_back(&*v.expr);
            for (const Expr& a : v.list) children.push_back(&a);
          } else if constexpr (std::is_same_v<T, Between>) {
            children = {&*v.expr, &*v.low, &*v.high};
          } else if constexpr (std::is_same_v<T, Like>) {
            children = {&*v.expr, &*v.pattern};
            if (v.escape) children.push_back(&**v.escape);
          } else if constexpr (std::is_same_v<T, Case>) {
            if (v.operand) children.push_back(&**v.operand);
            for (const auto& [when, then] : v.conditions) {
              children.push_back(&when);
              children.push_back(&then);
            }
            if (v.else_result) children.push_back(&**v.else_result);
          } else if constexpr (std::is_same_v<T, Coalesce>) {
            for (const Expr& a : v.args) children.push_back(&a);
          }
        },
        x->v);
    for (auto it = children.rbegin(); it != children.rend(); ++it) work.push_back(*it);
  }
}

}  // namespace

std::vector<std::string> explain_subquery_lines(const Schema& schema, const std::vector<std::string>& cte_names,
                                                const SelectStmt& select) {
  std::vector<const SelectStmt*> subqueries;
  if (select.where_clause) collect_subqueries(**select.where_clause, subqueries);
  if (select.having) collect_subqueries(**select.having, subqueries);
  for (const SelectColumn& item : select.columns) {
    if (item.kind == SelectColumn::Kind::Expr) collect_subqueries(**item.expr, subqueries);
  }
  if (subqueries.empty()) return {};
  const std::optional<SourceScope> scope = stored_scope(schema, cte_names, select);
  std::vector<std::string> lines;
  for (const SelectStmt* s : subqueries) lines.push_back(line_for(schema, cte_names, scope, *s));
  return lines;
}

}  // namespace dz::sql
