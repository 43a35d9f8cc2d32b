#include "sql/select/subquery_explain.hpp"

#include <limits>
#include <optional>

#include "sql/eval/volatility.hpp"
#include "sql/schema/names.hpp"
#include "sql/access/access_path.hpp"
#include "sql/access/explain.hpp"
#include "sql/access/key_values.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/select/keyed_entry_counts.hpp"
#include "sql/select/keyed_exists.hpp"
#include "sql/select/keyed_subquery.hpp"
#include "sql/select/outer_binding.hpp"
#include "sql/select/outer_key_probes.hpp"
#include "sql/select/prepare_expr.hpp"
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

// A subquery as EXPLAIN meets it: EXISTS ignores what its SELECT list
// computes.
struct SubqueryNode {
  const SelectStmt* stmt;
  bool exists = false;
};

// Whether the keyed subquery is answered by counting its key's tree entries
// (keyed_entry_counts) rather than by reading its rows.
bool counts_entries(const Schema& schema, const SourceScope& scope, const SubqueryNode& node,
                    const KeyedSubquery& keyed) {
  if (!node.exists) {
    return keyed.counts_key_matches() && plan_keyed_entry_probe(schema, node.stmt->from, keyed.keys()).has_value();
  }
  const Expr exists(expr::Exists{Box<SelectStmt>(*node.stmt), false});
  const std::optional<KeyedExists> plan = plan_keyed_exists(exists, schema, nullptr, scope, nullptr);
  if (!plan) return false;
  const std::optional<KeyedEntryProbe> probe = entry_probe_of(*plan, schema);
  // A probe that reads each entry's row reads rows, as the probing road does.
  return probe && (probe->condition == nullptr || !probe->condition->reads_rows());
}

// " PROBING <tree>" when the few outer rows read the stored source at their
// keys (as outer_key_probes decides once the rows are at hand), " COUNTING
// <tree> ENTRIES" when they count its entries there instead, else "".
std::string probing_phrase(const Schema& schema, const SelectStmt& outer_select, const OuterEstimate& outer,
                           const SelectStmt& subquery, const KeyedSubquery& keyed, bool entries_only) {
  const std::string name = fold_name(subquery.from);
  const TableSchema* table = schema.table(name);
  // A subquery over the outer table itself is answered in the outer walk.
  if (keyed.checked() || table == nullptr || schema.views.contains(name) ||
      name == fold_name(outer_select.from)) {
    return "";
  }
  for (const CorrelationKey& k : keyed.keys()) {
    if (k.collation != kNoCollationCode || k.inner >= table->columns.size() ||
        k.outer >= outer.table.columns.size()) {
      continue;
    }
    const ColumnDef& column = table->columns[k.inner];
    if (column.data_type.is(ValueKind::Text) && column.collation != Collation::Binary) continue;
    if (outer.table.columns[k.outer].data_type.kind() != column.data_type.kind()) continue;
    const std::optional<std::string> tree = probed_tree(*table, k.inner);
    if (!tree) continue;
    const std::optional<uint64_t> entries = outer.entries(*table);
    if (!entries || !probes_win(outer.rows, *entries)) return "";
    return entries_only ? " COUNTING " + *tree + " ENTRIES" : " PROBING " + *tree;
  }
  return "";
}

std::string line_for(const Schema& schema, const std::vector<std::string>& cte_names,
                     const std::optional<SourceScope>& scope, const SelectStmt& select, const OuterEstimate* outer,
                     const SubqueryNode& node) {
  const SelectStmt& subquery = *node.stmt;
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
  std::string line = plain + " KEYED (" + keys + ")";
  if (outer != nullptr && select.joins.empty()) {
    line += probing_phrase(schema, select, *outer, subquery, *keyed, counts_entries(schema, *scope, node, *keyed));
  }
  return line;
}

// Every subquery node reachable through the operators whose operands EXPLAIN
// counts, left to right.
void collect_subqueries(const Expr& root, std::vector<SubqueryNode>& out) {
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
            out.push_back(SubqueryNode{&*v.subquery});
            children.push_back(&*v.expr);
          } else if constexpr (std::is_same_v<T, Exists>) {
            out.push_back(SubqueryNode{&*v.subquery, true});
          } else if constexpr (std::is_same_v<T, ScalarSubquery>) {
            out.push_back(SubqueryNode{&*v.subquery});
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

// The value EXPLAIN plans with in place of a scalar subquery's answer to
// a column of `kind`: one the phrase writes back as "(subquery)".
Value answer_placeholder(ValueKind kind) {
  if (kind == ValueKind::Text) return Value::text("\x01subquery answer\x01");
  return Value::integer(std::numeric_limits<int64_t>::min() + 1);
}

// The kind of the stored column `e` names among the statement's FROM
// tables: INTEGER or TEXT, the kinds whose placeholder the phrase names.
std::optional<ValueKind> bounded_column_kind(const Schema& schema, const SelectStmt& s, const Expr& e) {
  const auto* plain = e.as<expr::Column>();
  const auto* qualified = e.as<expr::QualifiedColumn>();
  if (plain == nullptr && qualified == nullptr) return std::nullopt;
  const std::string column = fold_name(plain != nullptr ? plain->name : qualified->column);
  std::vector<std::pair<std::string, const TableSchema*>> tables;
  tables.emplace_back(fold_name(s.from_alias.value_or(s.from)), schema.table(fold_name(s.from)));
  for (const JoinClause& j : s.joins) {
    tables.emplace_back(fold_name(j.table.alias.value_or(j.table.name)), schema.table(fold_name(j.table.name)));
  }
  for (const auto& [name, table] : tables) {
    if (table == nullptr || (qualified != nullptr && fold_name(qualified->table) != name)) continue;
    const std::optional<size_t> at = table->find_column(column);
    if (!at) continue;
    const ValueKind kind = table->columns[*at].data_type.kind();
    if (kind != ValueKind::Integer && kind != ValueKind::Text) return std::nullopt;
    return kind;
  }
  return std::nullopt;
}

// `e` is a scalar subquery, or an expression over scalar subqueries that
// is a key constant once their answers are folded in (`(SELECT ...) - 10`):
// a bound the run's planner takes.
bool bounds_by_answers(const Expr& e) {
  if (e.as<expr::ScalarSubquery>() != nullptr) return true;
  if (!expr_contains_subquery(e)) return false;
  bool answered = false;
  const ScalarStandIn as_literal = [&](const SelectStmt&) -> std::optional<Expr> {
    answered = true;
    return Expr(expr::Literal{Value::null()});
  };
  const Expr folded = stand_in_scalar_subqueries(e, as_literal);
  return answered && !expr_contains_subquery(folded) && expr_is_key_constant(folded);
}

// `c` with each scalar subquery, or expression over them, that it compares
// with a column (=, <, >, <=, >=, or a BETWEEN's ends) in place of the
// answer's placeholder; nothing when it has none.
std::optional<Expr> with_answer_placeholders(const Schema& schema, const SelectStmt& s, const Expr& c) {
  const auto scalar = [](const Expr& e) { return bounds_by_answers(e); };
  const auto placeholder = [&](const Expr& column) -> std::optional<Expr> {
    const std::optional<ValueKind> kind = bounded_column_kind(schema, s, column);
    if (!kind) return std::nullopt;
    return Expr(expr::Literal{answer_placeholder(*kind)});
  };
  if (const auto* b = c.as<expr::BinaryOp>()) {
    if (b->op != BinaryOperator::Eq && (b->op < BinaryOperator::Lt || b->op > BinaryOperator::GtEq)) return std::nullopt;
    const bool right = scalar(*b->right);
    if (right == scalar(*b->left)) return std::nullopt;
    std::optional<Expr> value = placeholder(right ? *b->left : *b->right);
    if (!value) return std::nullopt;
    expr::BinaryOp out{right ? b->left : Box<Expr>(std::move(*value)), b->op,
                       right ? Box<Expr>(std::move(*value)) : b->right};
    return Expr(std::move(out));
  }
  const auto* between = c.as<expr::Between>();
  if (between == nullptr || between->negated || (!scalar(*between->low) && !scalar(*between->high)) ||
      expr_contains_subquery(*between->expr)) {
    return std::nullopt;
  }
  std::optional<Expr> value = placeholder(*between->expr);
  if (!value) return std::nullopt;
  expr::Between out{between->expr, scalar(*between->low) ? Box<Expr>(*value) : between->low,
                    scalar(*between->high) ? Box<Expr>(*value) : between->high, false};
  return Expr(std::move(out));
}

}  // namespace

std::vector<std::string> explain_subquery_lines(const Schema& schema, const std::vector<std::string>& cte_names,
                                                const SelectStmt& select, const OuterEstimate* outer) {
  std::vector<SubqueryNode> subqueries;
  if (select.where_clause) collect_subqueries(**select.where_clause, subqueries);
  if (select.having) collect_subqueries(**select.having, subqueries);
  for (const SelectColumn& item : select.columns) {
    if (item.kind == SelectColumn::Kind::Expr) collect_subqueries(**item.expr, subqueries);
  }
  if (subqueries.empty()) return {};
  const std::optional<SourceScope> scope = stored_scope(schema, cte_names, select);
  std::vector<std::string> lines;
  for (const SubqueryNode& s : subqueries) lines.push_back(line_for(schema, cte_names, scope, select, outer, s));
  return lines;
}

std::optional<Expr> where_after_uncorrelated_subqueries(const Schema& schema, const std::vector<std::string>& cte_names,
                                                        const SelectStmt& select) {
  if (!select.where_clause) return std::nullopt;
  const std::optional<SourceScope> scope = stored_scope(schema, cte_names, select);
  if (!scope) return std::nullopt;
  std::vector<SubqueryNode> subqueries;
  collect_subqueries(**select.where_clause, subqueries);
  for (const SelectColumn& item : select.columns) {
    if (item.kind == SelectColumn::Kind::Expr) collect_subqueries(**item.expr, subqueries);
  }
  if (select.having) collect_subqueries(**select.having, subqueries);
  for (const SubqueryNode& s : subqueries) {
    for (const std::string& c : cte_names) {
      if (fold_name(c) == fold_name(s.stmt->from)) return std::nullopt;
    }
  }
  Result<bool, SqlError> reads_outer = select_reads_outer(schema, nullptr, select, *scope, nullptr);
  if (!reads_outer || *reads_outer) return std::nullopt;
  std::vector<Expr> parts;
  bool made = false;
  for (const Expr* c : split_conjuncts(**select.where_clause)) {
    if (const auto* in = c->as<expr::InSubquery>(); in != nullptr && !in->negated && !expr_contains_subquery(*in->expr)) {
      expr::InSet set;
      set.expr = in->expr;
      parts.push_back(Expr(std::move(set)));
      made = true;
    } else if (std::optional<Expr> bound = with_answer_placeholders(schema, select, *c)) {
      parts.push_back(std::move(*bound));
      made = true;
    } else {
      parts.push_back(*c);
    }
  }
  if (!made) return std::nullopt;
  return conjoin(std::move(parts));
}

std::string subquery_bound_phrase(std::string phrase) {
  // The list ends the phrase's bounds, or a bound on the row key follows it.
  constexpr std::string_view kMade = " IN 0 keys";
  constexpr std::string_view kNamed = " IN SUBQUERY";
  for (size_t at = phrase.find(kMade); at != std::string::npos; at = phrase.find(kMade, at + kNamed.size())) {
    const size_t end = at + kMade.size();
    if (end < phrase.size() && (phrase[end] == ')' || phrase[end] == ',')) phrase.replace(at, kMade.size(), kNamed);
  }
  constexpr std::string_view kAnswer = " (subquery)";
  for (const Value& placeholder : {answer_placeholder(ValueKind::Integer), answer_placeholder(ValueKind::Text)}) {
    const std::string written = " " + sql_literal_text(placeholder);
    for (size_t at = phrase.find(written); at != std::string::npos; at = phrase.find(written, at + kAnswer.size())) {
      const size_t end = at + written.size();
      if (end < phrase.size() && (phrase[end] == ')' || phrase[end] == ',')) phrase.replace(at, written.size(), kAnswer);
    }
  }
  return phrase;
}

}  // namespace dz::sql
