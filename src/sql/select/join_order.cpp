#include "sql/select/join_order.hpp"

#include <algorithm>
#include <vector>

#include "sql/access/access_path.hpp"
#include "sql/access/expr_walk.hpp"
#include "sql/eval/binary_op.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/schema/names.hpp"
#include "sql/select/expr_properties.hpp"
#include "sql/select/join_where_split.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/pipeline.hpp"

namespace dz::sql {

namespace {

size_t item_of(std::span<const size_t> starts, size_t at) {
  return static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), at) - starts.begin()) - 1;
}

// A value the statement computes once, as a key bound takes it: a literal,
// a parameter, or an expression of them (`$1 + 1`, CAST($1 AS INTEGER)).
bool is_constant(const Expr& e) { return expr_is_row_independent(e); }

// A column compared with values computed once: whatever in it can fail is
// computed once, before any row is read, whichever table the join starts
// from.
bool fails_only_once(const Expr& c, const ColumnMap& map) {
  auto column = [&](const Expr& e) { return resolved_position(map, e).has_value(); };
  if (const auto* b = c.as<expr::BinaryOp>(); b != nullptr && is_comparison(b->op)) {
    return (column(*b->left) && is_constant(*b->right)) || (column(*b->right) && is_constant(*b->left));
  }
  if (const auto* b = c.as<expr::Between>()) return column(*b->expr) && is_constant(*b->low) && is_constant(*b->high);
  if (const auto* in = c.as<expr::InList>()) {
    return column(*in->expr) && std::all_of(in->list.begin(), in->list.end(), [](const Expr& x) { return is_constant(x); });
  }
  // The set's values were computed before any row was read.
  if (const auto* in = c.as<expr::InSet>()) return column(*in->expr);
  return false;
}

// The items a condition reads, one flag per item.
std::vector<bool> items_read(const Expr& e, const ColumnMap& map, std::span<const size_t> starts) {
  std::vector<bool> out(starts.size(), false);
  walk_expr(e, [&](const Expr& x) {
    if (const std::optional<size_t> at = resolved_position(map, x)) out[item_of(starts, *at)] = true;
    return true;
  });
  return out;
}

// Whether a table's reads can start at a value of the column: it leads
// the primary key or a plain B-tree index.
bool leads_a_key(const TableSchema& table, size_t column) {
  if (!table.primary_key.empty() && table.primary_key[0] == column) return true;
  return std::any_of(table.indexes.begin(), table.indexes.end(), [&](const IndexDef& index) {
    if (index.is_inverted() || index.has_predicate() || index.keys.empty()) return false;
    const auto* key = std::get_if<ColumnKey>(&index.keys[0]);
    return key != nullptr && key->position == column;
  });
}

// How far a WHERE conjunct on one item bounds that item's read: 2 for an
// equality of a column leading a key with a constant, 1 for a range, an
// IN list of constants or a set of values on one, else 0.
int bound_of(const Expr& c, const TableSchema& table, const ColumnMap& map, size_t start) {
  auto leading = [&](const Expr& e) {
    const std::optional<size_t> at = resolved_position(map, e);
    return at && *at >= start && leads_a_key(table, *at - start);
  };
  if (const auto* b = c.as<expr::BinaryOp>(); b != nullptr && is_comparison(b->op) && b->op != BinaryOperator::NotEq) {
    const bool bounded = (leading(*b->left) && is_constant(*b->right)) || (leading(*b->right) && is_constant(*b->left));
    return bounded ? (b->op == BinaryOperator::Eq ? 2 : 1) : 0;
  }
  if (const auto* b = c.as<expr::Between>()) {
    return leading(*b->expr) && is_constant(*b->low) && is_constant(*b->high) ? 1 : 0;
  }
  if (const auto* in = c.as<expr::InList>()) {
    const bool constants = std::all_of(in->list.begin(), in->list.end(), [](const Expr& x) { return is_constant(x); });
    return leading(*in->expr) && constants ? 1 : 0;
  }
  if (const auto* in = c.as<expr::InSet>()) return !in->negated && leading(*in->expr) ? 1 : 0;
  return 0;
}

// An aggregate whose value no order of its rows changes: count(*), or
// count of a column (DISTINCT or not), without FILTER.
bool order_free_count(const Expr& e, const ColumnMap& map) {
  if (e.as<expr::CountStar>() != nullptr) return true;
  const auto* f = e.as<expr::Function>();
  return f != nullptr && str_eq_ignore_ascii_case(f->name, "count") && f->args.size() == 1 && !f->filter &&
         resolved_position(map, f->args[0]).has_value();
}

// Whether the rows may come in another order: nothing orders, limits or
// folds them but counts, whose value no order changes.
bool order_free(const SelectStmt& s, const ColumnMap& map) {
  if (!s.order_by.empty() || s.limit || s.offset || !s.group_by.empty() || s.having ||
      statement_has_window_function(s)) {
    return false;  // restriction 4
  }
  if (!statement_aggregates(s)) return true;
  return std::all_of(s.columns.begin(), s.columns.end(), [&](const SelectColumn& item) {
    return item.kind == SelectColumn::Kind::Expr && order_free_count(**item.expr, map);
  });
}

// One FROM item as written, moved whole to its place in the new order.
struct FromItem {
  std::string name;
  std::optional<std::string> alias;
  std::optional<Box<DerivedTable>> derived;
};

// Item `k` taken out of `s`: its name, alias and derived table move, its
// ON stays where it is (the conjuncts gathered from it point there).
FromItem take_item(SelectStmt& s, size_t k) {
  if (k == 0) return FromItem{std::move(s.from), std::move(s.from_alias), std::move(s.from_subquery)};
  JoinClause& j = s.joins[k - 1];
  return FromItem{std::move(j.table.name), std::move(j.table.alias), std::move(j.subquery)};
}

// The name that qualifies item `k`'s columns.
std::string qualifier_at(const SelectStmt& s, size_t k) {
  if (k == 0) return fold_name(s.from_subquery ? (*s.from_subquery)->alias : s.from_alias.value_or(s.from));
  const JoinClause& j = s.joins[k - 1];
  return fold_name(j.subquery ? (*j.subquery)->alias : j.table.alias.value_or(j.table.name));
}

bool has_wildcard(const SelectStmt& s) {
  return std::any_of(s.columns.begin(), s.columns.end(),
                     [](const SelectColumn& c) { return c.kind == SelectColumn::Kind::AllColumns; });
}

// The statement (which has a `*` in its SELECT list) with each `*` written
// out as the columns it shows, in the written FROM order and under the
// names it gives them, so that another FROM order shows the same columns;
// nothing when a column's name could not be told apart from its qualifier.
std::optional<SelectStmt> wildcards_written_out(const SelectStmt& s, std::span<const ColumnDef> combined,
                                                std::span<const size_t> starts) {
  std::vector<std::string> qualifiers;
  for (size_t k = 0; k < starts.size(); ++k) qualifiers.push_back(qualifier_at(s, k));
  std::vector<SelectColumn> columns;
  for (const SelectColumn& item : s.columns) {
    if (item.kind != SelectColumn::Kind::AllColumns) {
      columns.push_back(item);
      continue;
    }
    for (size_t i = 0; i < combined.size(); ++i) {
      const std::string& qualifier = qualifiers[item_of(starts, i)];
      const std::string& shown = combined[i].name;
      if (shown.size() <= qualifier.size() + 1 || shown.compare(0, qualifier.size(), qualifier) != 0 ||
          shown[qualifier.size()] != '.' || shown.find('.', qualifier.size() + 1) != std::string::npos) {
        return std::nullopt;  // restriction 5
      }
      columns.push_back(SelectColumn{SelectColumn::Kind::Expr,
                                     Box<Expr>(Expr(expr::QualifiedColumn{qualifier, shown.substr(qualifier.size() + 1)})),
                                     shown});
    }
  }
  // The list is built first, so a statement given up above is never copied.
  SelectStmt out = s;
  out.columns = std::move(columns);
  return out;
}

// The rows item `i` is expected to give under the WHERE conjuncts that
// name it alone: a stored table's entries cut by a hundred under an
// equality on a column leading a key, by ten under a range or list, and to
// one where equalities fix its whole primary key.
double expected_rows(const JoinItemSize& item, std::span<const Expr* const> own, const ColumnMap& map, size_t start) {
  if (item.table == nullptr) return item.rows;
  int bound = 0;
  std::vector<bool> fixed(item.table->columns.size(), false);
  for (const Expr* c : own) {
    bound = std::max(bound, bound_of(*c, *item.table, map, start));
    const auto* b = c->as<expr::BinaryOp>();
    if (b == nullptr || b->op != BinaryOperator::Eq) continue;
    for (const auto& [column, value] : {std::pair{&*b->left, &*b->right}, std::pair{&*b->right, &*b->left}}) {
      const std::optional<size_t> at = resolved_position(map, *column);
      if (at && *at >= start && *at - start < fixed.size() && is_constant(*value)) fixed[*at - start] = true;
    }
  }
  const auto& key = item.table->primary_key;
  if (!key.empty() && std::all_of(key.begin(), key.end(), [&](size_t k) { return fixed[k]; })) return 1;
  const double cut = bound == 2 ? 100 : bound == 1 ? 10 : 1;
  return std::max(1.0, item.rows / cut);
}

// A conjunct, the items it reads and whether it can fail.
struct Conjunct {
  const Expr* expr;
  std::vector<bool> reads;
  bool quiet;
  bool written_in_on;
};

// Where `c` is an equality of a column of item `item` with an expression
// that can fail over items read before it (`u.id = t.id + 1`): the
// column's position. Such a key probes the item by the value computed on
// each row read so far, which has passed every condition among them that
// cannot fail.
std::optional<size_t> computed_key_column(const Conjunct& c, size_t item, const std::vector<bool>& read_before,
                                          const ColumnMap& map, std::span<const size_t> starts) {
  const auto* eq = c.expr->as<expr::BinaryOp>();
  if (c.quiet || eq == nullptr || eq->op != BinaryOperator::Eq || expr_contains_subquery(*c.expr)) return std::nullopt;
  for (const auto& [column, value] : {std::pair{&*eq->left, &*eq->right}, std::pair{&*eq->right, &*eq->left}}) {
    const std::optional<size_t> at = resolved_position(map, *column);
    if (!at || item_of(starts, *at) != item || resolved_position(map, *value)) continue;
    const std::vector<bool> reads = items_read(*value, map, starts);
    bool any = false;
    bool before = true;
    for (size_t i = 0; i < reads.size(); ++i) {
      any = any || reads[i];
      before = before && (!reads[i] || (i != item && read_before[i]));
    }
    if (any && before) return at;
  }
  return std::nullopt;
}

// The order to read the items in: the one expected to give the fewest rows
// first (the written first on a tie), then each time an item an equality
// ties to those read, by its key where it has one, else the smallest.
std::vector<size_t> read_order(std::span<const JoinItemSize> items, std::span<const double> expected,
                               std::span<const Conjunct> pool, const ColumnMap& map, std::span<const size_t> starts) {
  const size_t n = items.size();
  size_t driving = 0;
  for (size_t i = 1; i < n; ++i) {
    if (expected[i] < expected[driving]) driving = i;
  }
  std::vector<size_t> order{driving};
  std::vector<bool> chosen(n, false);
  chosen[driving] = true;
  while (order.size() < n) {
    // 0: no equality reaches it, 1: one does, 2: one does through its key.
    std::vector<int> reach(n, 0);
    for (const Conjunct& c : pool) {
      for (size_t j = 0; j < n; ++j) {
        if (chosen[j]) continue;
        if (const std::optional<size_t> at = computed_key_column(c, j, chosen, map, starts)) {
          const bool by_key = items[j].table != nullptr && leads_a_key(*items[j].table, *at - starts[j]);
          reach[j] = std::max(reach[j], by_key ? 2 : 1);
        }
      }
      const auto* eq = c.expr->as<expr::BinaryOp>();
      if (!c.quiet || eq == nullptr || eq->op != BinaryOperator::Eq) continue;
      const std::optional<size_t> l = resolved_position(map, *eq->left);
      const std::optional<size_t> r = resolved_position(map, *eq->right);
      if (!l || !r) continue;
      for (const auto& [mine, other] : {std::pair{*l, *r}, std::pair{*r, *l}}) {
        const size_t j = item_of(starts, mine);
        if (chosen[j] || !chosen[item_of(starts, other)]) continue;
        const bool by_key = items[j].table != nullptr && leads_a_key(*items[j].table, mine - starts[j]);
        reach[j] = std::max(reach[j], by_key ? 2 : 1);
      }
    }
    std::optional<size_t> next;
    for (size_t j = 0; j < n; ++j) {
      if (chosen[j]) continue;
      if (!next || reach[j] > reach[*next] || (reach[j] == reach[*next] && expected[j] < expected[*next])) next = j;
    }
    order.push_back(*next);
    chosen[*next] = true;
  }
  return order;
}

}  // namespace

std::optional<SelectStmt> reordered_join(const SelectStmt& written, std::span<const JoinItemSize> items,
                                         std::span<const ColumnDef> combined, std::span<const size_t> starts) {
  const size_t n = items.size();
  if (written.joins.empty() || n != starts.size() || n != written.joins.size() + 1 || written.from_args ||
      written.from_json_table || (written.from_subquery && (*written.from_subquery)->lateral)) {
    return std::nullopt;  // restriction 1
  }
  for (const JoinClause& j : written.joins) {
    if (j.table.args || (j.subquery && (*j.subquery)->lateral)) return std::nullopt;  // restriction 1
    if (j.join_type != JoinType::Inner && j.join_type != JoinType::Cross) return std::nullopt;  // restriction 2
    if (j.on_clause && expr_contains_subquery(**j.on_clause)) return std::nullopt;  // restriction 3
  }
  const ColumnMap map = column_map_of(combined);
  // restrictions 4 and 5: the written order stands, the conditions still move
  std::optional<SelectStmt> listed;
  bool free_order = order_free(written, map);
  if (free_order && has_wildcard(written)) {
    listed = wildcards_written_out(written, combined, starts);
    free_order = listed.has_value();
  }
  // The one copy of the statement this rewrite makes: the items move out
  // of it into their new places, and it becomes the result.
  SelectStmt work = listed ? std::move(*listed) : written;
  const SelectStmt& s = work;

  // The conjuncts of every ON (in join order), then of the WHERE.
  const bool failing_constants = computed_constants_failing();
  std::vector<Conjunct> pool;
  auto add = [&](const Expr& condition, bool in_on) {
    for (const Expr* c : split_conjuncts(condition)) {
      const bool quiet = condition_cannot_fail(*c, map) || (!failing_constants && fails_only_once(*c, map));
      pool.push_back(Conjunct{c, items_read(*c, map, starts), quiet, in_on});
    }
  };
  for (const JoinClause& j : s.joins) {
    if (j.on_clause) add(**j.on_clause, true);
  }
  if (s.where_clause) add(**s.where_clause, false);

  std::vector<double> expected(n);
  for (size_t i = 0; i < n; ++i) {
    std::vector<const Expr*> own;
    for (const Conjunct& c : pool) {
      if (c.quiet && !c.written_in_on && std::count(c.reads.begin(), c.reads.end(), true) == 1 && c.reads[i]) {
        own.push_back(c.expr);
      }
    }
    expected[i] = expected_rows(items[i], own, map, starts[i]);
  }
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  if (free_order) order = read_order(items, expected, pool, map, starts);

  FromItem first = take_item(work, order[0]);
  std::vector<JoinClause> joins;
  std::vector<bool> placed(pool.size(), false);
  std::vector<bool> read_so_far(n, false);
  auto within = [&](const Conjunct& c) {
    for (size_t i = 0; i < n; ++i) {
      if (c.reads[i] && !read_so_far[i]) return false;
    }
    return true;
  };
  // The first item's own conditions, and those that read no item, stay in
  // the WHERE, where its read applies them. In the written order the
  // WHERE keeps all of its own that cannot fail, ahead of those that can:
  // the last join's ON then stays key equalities alone where it was.
  read_so_far[order[0]] = true;
  std::vector<Expr> filter;
  for (size_t p = 0; p < pool.size(); ++p) {
    if (pool[p].quiet && (within(pool[p]) || (!free_order && !pool[p].written_in_on))) {
      filter.push_back(*pool[p].expr);
      placed[p] = true;
    }
  }
  for (size_t k = 1; k < n; ++k) {
    const size_t item = order[k];
    std::vector<Expr> on;
    // Keys computed from the items read before, probing this one.
    std::vector<Expr> computed;
    for (size_t p = 0; p < pool.size(); ++p) {
      if (!placed[p] && computed_key_column(pool[p], item, read_so_far, map, starts)) {
        computed.push_back(*pool[p].expr);
        placed[p] = true;
      }
    }
    read_so_far[item] = true;
    // The item's own conditions first, then those tying it to the others.
    for (const bool own : {true, false}) {
      for (size_t p = 0; p < pool.size(); ++p) {
        const Conjunct& c = pool[p];
        const bool alone = std::count(c.reads.begin(), c.reads.end(), true) == 1;
        if (placed[p] || !c.quiet || alone != own || !within(c)) continue;
        on.push_back(*c.expr);
        placed[p] = true;
      }
    }
    for (Expr& c : computed) on.push_back(std::move(c));
    FromItem moved = take_item(work, item);
    JoinClause j;
    j.table = TableRef{std::move(moved.name), std::move(moved.alias), std::nullopt};
    j.subquery = std::move(moved.derived);
    j.join_type = on.empty() ? JoinType::Cross : JoinType::Inner;
    if (std::optional<Expr> c = conjoin(std::move(on))) j.on_clause = Box<Expr>(std::move(*c));
    joins.push_back(std::move(j));
  }
  // What can fail runs last, in the order written: the ON conditions, then
  // the WHERE's.
  for (size_t p = 0; p < pool.size(); ++p) {
    if (!placed[p]) filter.push_back(*pool[p].expr);
  }
  // The conjuncts were copied out above; the written ONs and WHERE go now.
  SelectStmt out = std::move(work);
  out.from = std::move(first.name);
  out.from_alias = std::move(first.alias);
  out.from_subquery = std::move(first.derived);
  out.joins = std::move(joins);
  out.where_clause.reset();
  if (std::optional<Expr> w = conjoin(std::move(filter))) out.where_clause = Box<Expr>(std::move(*w));
  return out;
}

}  // namespace dz::sql
