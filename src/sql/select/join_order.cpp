#include "sql/select/join_order.hpp"

#include <algorithm>
#include <vector>

#include "sql/access/access_path.hpp"
#include "sql/access/expr_walk.hpp"
#include "sql/eval/binary_op.hpp"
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

bool qualifies(const SelectStmt& s, const ColumnMap& map, std::span<const Expr* const> where) {
  if (!s.order_by.empty() || s.limit || s.offset || !s.group_by.empty() || s.having ||
      statement_has_window_function(s)) {
    return false;
  }
  // Each output row is the same whichever table the join starts from: a
  // column, a value computed once, or an expression that cannot fail (so
  // no other row order can meet another error first); or, in the one row
  // of an aggregate, counts.
  const bool aggregates = statement_aggregates(s);
  for (const SelectColumn& item : s.columns) {
    if (item.kind != SelectColumn::Kind::Expr) return false;
    const Expr& e = **item.expr;
    if (aggregates ? !order_free_count(e, map)
                   : !resolved_position(map, e) && !expr_is_row_independent(e) && !condition_cannot_fail(e, map)) {
      return false;
    }
  }
  for (const JoinClause& j : s.joins) {
    if (j.join_type != JoinType::Inner || !j.on_clause || !condition_cannot_fail(**j.on_clause, map)) return false;
  }
  return std::all_of(where.begin(), where.end(),
                     [&](const Expr* c) { return condition_cannot_fail(*c, map) || fails_only_once(*c, map); });
}

TableRef item_ref(const SelectStmt& s, size_t item) {
  if (item == 0) return TableRef{s.from, s.from_alias, std::nullopt};
  return s.joins[item - 1].table;
}

// The statement with each `*` of its SELECT list written out as the
// columns it shows, in the written FROM order and under the names it gives
// them, so that another FROM order shows the same columns; the statement
// itself when it has none; nothing when a column's name could not be told
// apart from its qualifier.
std::optional<SelectStmt> wildcards_written_out(const SelectStmt& s, std::span<const ColumnDef> combined,
                                                std::span<const size_t> starts) {
  const bool wildcard = std::any_of(s.columns.begin(), s.columns.end(), [](const SelectColumn& c) {
    return c.kind == SelectColumn::Kind::AllColumns;
  });
  if (!wildcard) return s;
  SelectStmt out = s;
  out.columns.clear();
  for (const SelectColumn& item : s.columns) {
    if (item.kind != SelectColumn::Kind::AllColumns) {
      out.columns.push_back(item);
      continue;
    }
    for (size_t i = 0; i < combined.size(); ++i) {
      const TableRef ref = item_ref(s, item_of(starts, i));
      const std::string qualifier = fold_name(ref.alias.value_or(ref.name));
      const std::string& shown = combined[i].name;
      if (shown.size() <= qualifier.size() + 1 || shown.compare(0, qualifier.size() + 1, qualifier + ".") != 0 ||
          shown.find('.', qualifier.size() + 1) != std::string::npos) {
        return std::nullopt;
      }
      out.columns.push_back(SelectColumn{SelectColumn::Kind::Expr,
                                         Box<Expr>(Expr(expr::QualifiedColumn{qualifier, shown.substr(qualifier.size() + 1)})),
                                         shown});
    }
  }
  return out;
}

}  // namespace

std::optional<SelectStmt> reordered_join(const SelectStmt& written, std::span<const TableSchema* const> tables,
                                         std::span<const ColumnDef> combined, std::span<const size_t> starts) {
  const size_t n = tables.size();
  if (written.joins.empty() || !written.where_clause || n != starts.size() || n != written.joins.size() + 1) {
    return std::nullopt;
  }
  const std::optional<SelectStmt> listed = wildcards_written_out(written, combined, starts);
  if (!listed) return std::nullopt;
  const SelectStmt& s = *listed;
  const ColumnMap map = column_map_of(combined);
  const std::vector<const Expr*> where = split_conjuncts(**s.where_clause);
  if (!qualifies(s, map, where)) return std::nullopt;

  std::vector<int> bound(n, 0);
  for (const Expr* c : where) {
    const std::vector<bool> read = items_read(*c, map, starts);
    if (std::count(read.begin(), read.end(), true) != 1) continue;
    const size_t i = static_cast<size_t>(std::find(read.begin(), read.end(), true) - read.begin());
    bound[i] = std::max(bound[i], bound_of(*c, *tables[i], map, starts[i]));
  }
  const size_t driving = static_cast<size_t>(std::max_element(bound.begin(), bound.end()) - bound.begin());
  if (bound[driving] <= bound[0]) return std::nullopt;

  // The ON conjuncts, each with the items it reads.
  std::vector<const Expr*> pool;
  for (const JoinClause& j : s.joins) {
    for (const Expr* c : split_conjuncts(**j.on_clause)) pool.push_back(c);
  }
  std::vector<std::vector<bool>> reads;
  for (const Expr* c : pool) reads.push_back(items_read(*c, map, starts));

  std::vector<size_t> order{driving};
  std::vector<bool> chosen(n, false);
  chosen[driving] = true;
  while (order.size() < n) {
    std::optional<size_t> next;
    bool by_key = false;
    for (size_t j = 0; j < n && !by_key; ++j) {
      if (chosen[j]) continue;
      for (size_t p = 0; p < pool.size(); ++p) {
        const auto* eq = pool[p]->as<expr::BinaryOp>();
        if (eq == nullptr || eq->op != BinaryOperator::Eq || !reads[p][j]) continue;
        const std::optional<size_t> l = resolved_position(map, *eq->left);
        const std::optional<size_t> r = resolved_position(map, *eq->right);
        if (!l || !r) continue;
        const size_t mine = item_of(starts, *l) == j ? *l : *r;
        const size_t other = mine == *l ? *r : *l;
        if (item_of(starts, mine) != j || !chosen[item_of(starts, other)]) continue;
        if (!next) next = j;
        if (leads_a_key(*tables[j], mine - starts[j])) {
          next = j;
          by_key = true;
          break;
        }
      }
    }
    if (!next) return std::nullopt;  // a table no equality reaches: the written order stands
    order.push_back(*next);
    chosen[*next] = true;
  }

  SelectStmt out = s;
  const TableRef first = item_ref(s, driving);
  out.from = first.name;
  out.from_alias = first.alias;
  out.joins.clear();
  std::vector<bool> placed(pool.size(), false);
  std::vector<bool> read_so_far(n, false);
  read_so_far[driving] = true;
  for (size_t k = 1; k < n; ++k) {
    read_so_far[order[k]] = true;
    std::vector<Expr> on;
    for (size_t p = 0; p < pool.size(); ++p) {
      bool within = true;
      for (size_t i = 0; i < n; ++i) within = within && (!reads[p][i] || read_so_far[i]);
      if (placed[p] || !within) continue;
      on.push_back(*pool[p]);
      placed[p] = true;
    }
    JoinClause j;
    j.join_type = JoinType::Inner;
    j.table = item_ref(s, order[k]);
    if (std::optional<Expr> c = conjoin(std::move(on))) j.on_clause = Box<Expr>(std::move(*c));
    out.joins.push_back(std::move(j));
  }
  // An ON conjunct on the first table alone joins the WHERE: for INNER
  // joins the two filter alike.
  std::vector<Expr> filter;
  for (const Expr* c : where) filter.push_back(*c);
  for (size_t p = 0; p < pool.size(); ++p) {
    if (!placed[p]) filter.push_back(*pool[p]);
  }
  out.where_clause = Box<Expr>(std::move(*conjoin(std::move(filter))));
  return out;
}

}  // namespace dz::sql
