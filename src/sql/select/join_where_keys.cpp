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

  bool tied(size_t a, size_t b) { return root(a) == root(b); }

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

// The same constant for every row: one parameter, or one INTEGER literal.
bool same_constant(const Expr& a, const Expr& b) {
  if (&a == &b) return true;
  const auto* pa = a.as<expr::Parameter>();
  const auto* pb = b.as<expr::Parameter>();
  if (pa != nullptr || pb != nullptr) return pa != nullptr && pb != nullptr && pa->index == pb->index;
  const Value& va = a.as<expr::Literal>()->value;
  const Value& vb = b.as<expr::Literal>()->value;
  return va.is(ValueKind::Integer) && vb.is(ValueKind::Integer) && va.as_integer() == vb.as_integer();
}

Expr equals(const Expr& left, const Expr& right) {
  return Expr(expr::BinaryOp{Box<Expr>(left), BinaryOperator::Eq, Box<Expr>(right)});
}

bool qualifies(const SelectStmt& s) {
  return std::all_of(s.joins.begin(), s.joins.end(), [](const JoinClause& j) {
    return j.join_type == JoinType::Inner || j.join_type == JoinType::Cross || j.join_type == JoinType::Left;
  });
}

// A constant equated with INTEGER columns tied by the WHERE's and the INNER
// joins' equalities: one `column = constant` on the earliest FROM item's
// tied columns carries it to all of them. Those the WHERE lacks are added;
// the WHERE's own on later items' columns are implied and dropped, so that
// the FROM table's read applies the constant and the others reach it by
// their join keys.
struct CarriedConstants {
  std::vector<Expr> added;
  std::vector<bool> implied;  // per WHERE conjunct
};

CarriedConstants carried_constants(const SelectStmt& s, std::span<const ColumnDef> combined,
                                   std::span<const size_t> starts, const ColumnMap& map,
                                   std::span<const Expr* const> where) {
  EqualColumns equal(combined, map);
  for (const Expr* c : where) equal.tie(*c);
  for (const JoinClause& j : s.joins) {
    if (j.join_type != JoinType::Inner || !j.on_clause) continue;
    for (const Expr* c : split_conjuncts(**j.on_clause)) equal.tie(*c);
  }
  // The WHERE's `column = constant` conjuncts: (column, constant, conjunct).
  struct Fact {
    size_t at;
    const Expr* constant;
    size_t conjunct;
  };
  std::vector<Fact> facts;
  for (size_t i = 0; i < where.size(); ++i) {
    const Expr* constant = nullptr;
    if (const std::optional<size_t> at = equal.constant_column(*where[i], constant)) facts.push_back({*at, constant, i});
  }
  CarriedConstants out{{}, std::vector<bool>(where.size(), false)};
  for (size_t f = 0; f < facts.size(); ++f) {
    const Fact& fact = facts[f];
    bool first = true;  // the first fact of its constant on its columns carries it
    for (size_t g = 0; g < f; ++g) {
      first = first && !(same_constant(*facts[g].constant, *fact.constant) && equal.tied(facts[g].at, fact.at));
    }
    if (!first) continue;
    std::vector<std::pair<size_t, const Expr*>> members{{fact.at, nullptr}};
    for (const Expr* other : equal.tied_to(fact.at)) members.emplace_back(*resolved_position(map, *other), other);
    size_t earliest = SIZE_MAX;
    for (const auto& m : members) earliest = std::min(earliest, item_of(starts, m.first));
    for (const auto& [at, written] : members) {
      if (item_of(starts, at) != earliest) continue;
      const bool stated = std::any_of(facts.begin(), facts.end(), [&](const Fact& g) {
        return g.at == at && same_constant(*g.constant, *fact.constant);
      });
      if (!stated) out.added.push_back(equals(*written, *fact.constant));
    }
    for (const Fact& g : facts) {
      if (same_constant(*g.constant, *fact.constant) && equal.tied(g.at, fact.at) &&
          item_of(starts, g.at) != earliest) {
        out.implied[g.conjunct] = true;
      }
    }
  }
  return out;
}

}  // namespace

std::optional<SelectStmt> keyed_join_form(const SelectStmt& s, std::span<const ColumnDef> combined,
                                          std::span<const size_t> starts) {
  if (s.joins.empty() || !s.where_clause || starts.size() != s.joins.size() + 1) return std::nullopt;  // restriction 1
  const ColumnMap map = column_map_of(combined);
  const std::vector<const Expr*> where = split_conjuncts(**s.where_clause);
  if (!qualifies(s)) return std::nullopt;  // restriction 2

  CarriedConstants constants = carried_constants(s, combined, starts, map, where);
  bool changed = !constants.added.empty();
  std::vector<Expr> kept;
  std::vector<std::vector<Expr>> moved(s.joins.size());
  for (size_t i = 0; i < where.size(); ++i) {
    const Expr& c = *where[i];
    if (constants.implied[i]) {
      changed = true;
      continue;
    }
    if (const auto pair = column_equality(c, map)) {
      const size_t a = item_of(starts, pair->first);
      const size_t b = item_of(starts, pair->second);
      const size_t last = std::max(a, b);
      if (a != b && s.joins[last - 1].join_type == JoinType::Cross) {
        moved[last - 1].push_back(c);
        changed = true;
        continue;
      }
    }
    kept.push_back(c);
  }
  if (!changed) return std::nullopt;  // restriction 3
  for (Expr& d : constants.added) kept.push_back(std::move(d));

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
