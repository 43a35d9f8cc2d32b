#include "sql/select/join_where_keys.hpp"

#include <algorithm>
#include <numeric>
#include <utility>
#include <vector>

#include "sql/access/access_path.hpp"
#include "sql/select/join_where_split.hpp"
#include "sql/select/output_columns.hpp"

namespace dz::sql {

namespace {

size_t item_of(std::span<const size_t> starts, size_t at) {
  return static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), at) - starts.begin()) - 1;
}

// The combined positions an `a = b` of two columns compares.
std::optional<std::pair<size_t, size_t>> column_equality(const Expr& e, const ColumnMap& map) {
  const auto* b = e.as<expr::BinaryOp>();
  if (b == nullptr || b->op != BinaryOperator::Eq) return std::nullopt;
  const std::optional<size_t> l = resolved_position(map, *b->left);
  const std::optional<size_t> r = resolved_position(map, *b->right);
  if (!l || !r) return std::nullopt;
  return std::pair{*l, *r};
}

bool is_constant(const Expr& e) { return e.as<expr::Literal>() != nullptr || e.as<expr::Parameter>() != nullptr; }

// Columns known equal on every row the statement keeps. Only INTEGER
// columns are tied: two equal integers compare alike with any constant,
// which values of other kinds (1 and 1.0, collated texts) need not.
class EqualColumns {
 public:
  EqualColumns(std::span<const ColumnDef> combined, const ColumnMap& map)
      : combined_(combined), map_(map), parent_(combined.size()), written_(combined.size()) {
    std::iota(parent_.begin(), parent_.end(), size_t{0});
  }

  void tie(const Expr& e) {
    const auto pair = column_equality(e, map_);
    if (!pair || !integer(pair->first) || !integer(pair->second)) return;
    const auto& b = *e.as<expr::BinaryOp>();
    note(pair->first, *b.left);
    note(pair->second, *b.right);
    parent_[root(pair->first)] = root(pair->second);
  }

  // For `column = constant`: the column's position, when it is tied to others.
  std::optional<size_t> constant_column(const Expr& e, const Expr*& constant) const {
    const auto* b = e.as<expr::BinaryOp>();
    if (b == nullptr || b->op != BinaryOperator::Eq) return std::nullopt;
    const Expr* column = &*b->left;
    constant = &*b->right;
    if (!is_constant(*constant)) std::swap(column, constant);
    if (!is_constant(*constant)) return std::nullopt;
    const std::optional<size_t> at = resolved_position(map_, *column);
    if (!at || !integer(*at)) return std::nullopt;
    return at;
  }

  // The other columns tied to `at`, each as the statement writes it.
  std::vector<const Expr*> tied_to(size_t at) {
    std::vector<const Expr*> out;
    for (size_t q = 0; q < parent_.size(); ++q) {
      if (q != at && written_[q] && root(q) == root(at)) out.push_back(&*written_[q]);
    }
    return out;
  }

 private:
  bool integer(size_t at) const { return combined_[at].data_type.is(ValueKind::Integer); }
  void note(size_t at, const Expr& as_written) {
    if (!written_[at]) written_[at] = as_written;
  }
  size_t root(size_t at) {
    while (parent_[at] != at) at = parent_[at] = parent_[parent_[at]];
    return at;
  }

  std::span<const ColumnDef> combined_;
  const ColumnMap& map_;
  std::vector<size_t> parent_;
  std::vector<std::optional<Expr>> written_;
};

// The same constant for every row: one literal value or one parameter.
bool same_constant(const Expr& a, const Expr& b) {
  const auto* pa = a.as<expr::Parameter>();
  const auto* pb = b.as<expr::Parameter>();
  return pa != nullptr && pb != nullptr && pa->index == pb->index;
}

Expr equals(const Expr& left, const Expr& right) {
  return Expr(expr::BinaryOp{Box<Expr>(left), BinaryOperator::Eq, Box<Expr>(right)});
}

std::optional<Expr> conjoin(std::vector<Expr> parts) {
  if (parts.empty()) return std::nullopt;
  Expr out = std::move(parts[0]);
  for (size_t i = 1; i < parts.size(); ++i) {
    out = Expr(expr::BinaryOp{Box<Expr>(std::move(out)), BinaryOperator::And, Box<Expr>(std::move(parts[i]))});
  }
  return out;
}

bool qualifies(const SelectStmt& s, const ColumnMap& map, std::span<const Expr* const> where) {
  for (const JoinClause& j : s.joins) {
    if (j.join_type != JoinType::Inner && j.join_type != JoinType::Cross && j.join_type != JoinType::Left) return false;
    if (j.on_clause && !condition_cannot_fail(**j.on_clause, map)) return false;
  }
  return std::all_of(where.begin(), where.end(), [&](const Expr* c) { return condition_cannot_fail(*c, map); });
}

// The `column = constant` conjuncts that follow from the WHERE's and the
// INNER joins' equalities, none of them already written.
std::vector<Expr> derived_constants(const SelectStmt& s, std::span<const ColumnDef> combined, const ColumnMap& map,
                                    std::span<const Expr* const> where) {
  EqualColumns equal(combined, map);
  for (const Expr* c : where) equal.tie(*c);
  for (const JoinClause& j : s.joins) {
    if (j.join_type != JoinType::Inner || !j.on_clause) continue;
    for (const Expr* c : split_conjuncts(**j.on_clause)) equal.tie(*c);
  }
  std::vector<std::pair<size_t, const Expr*>> known;
  for (const Expr* c : where) {
    const Expr* constant = nullptr;
    if (const std::optional<size_t> at = equal.constant_column(*c, constant)) known.emplace_back(*at, constant);
  }
  std::vector<Expr> out;
  const size_t written = known.size();
  for (size_t k = 0; k < written; ++k) {
    const auto [at, constant] = known[k];
    for (const Expr* other : equal.tied_to(at)) {
      const std::optional<size_t> other_at = resolved_position(map, *other);
      const bool repeated = std::any_of(known.begin(), known.end(), [&](const auto& seen) {
        return seen.first == *other_at && same_constant(*seen.second, *constant);
      });
      if (repeated) continue;
      out.push_back(equals(*other, *constant));
      known.emplace_back(*other_at, constant);
    }
  }
  return out;
}

}  // namespace

std::optional<SelectStmt> keyed_join_form(const SelectStmt& s, std::span<const ColumnDef> combined,
                                          std::span<const size_t> starts) {
  if (s.joins.empty() || !s.where_clause || starts.size() != s.joins.size() + 1) return std::nullopt;
  const ColumnMap map = column_map_of(combined);
  const std::vector<const Expr*> where = split_conjuncts(**s.where_clause);
  if (!qualifies(s, map, where)) return std::nullopt;

  std::vector<Expr> kept;
  std::vector<std::vector<Expr>> moved(s.joins.size());
  bool changed = false;
  for (const Expr* c : where) {
    if (const auto pair = column_equality(*c, map)) {
      const size_t a = item_of(starts, pair->first);
      const size_t b = item_of(starts, pair->second);
      const size_t last = std::max(a, b);
      if (a != b && s.joins[last - 1].join_type == JoinType::Cross) {
        moved[last - 1].push_back(*c);
        changed = true;
        continue;
      }
    }
    kept.push_back(*c);
  }
  std::vector<Expr> derived = derived_constants(s, combined, map, where);
  changed = changed || !derived.empty();
  if (!changed) return std::nullopt;
  for (Expr& d : derived) kept.push_back(std::move(d));

  SelectStmt out = s;
  for (size_t k = 0; k < moved.size(); ++k) {
    if (moved[k].empty()) continue;
    out.joins[k].join_type = JoinType::Inner;
    out.joins[k].on_clause = Box<Expr>(std::move(*conjoin(std::move(moved[k]))));
  }
  out.where_clause.reset();
  if (std::optional<Expr> w = conjoin(std::move(kept))) out.where_clause = Box<Expr>(std::move(*w));
  return out;
}

}  // namespace dz::sql
