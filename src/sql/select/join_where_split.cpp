#include "sql/select/join_where_split.hpp"

#include <algorithm>

#include "sql/access/access_path.hpp"
#include "sql/eval/binary_op.hpp"
#include "sql/eval/volatility.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/parser/expr_walk.hpp"
#include "sql/schema/names.hpp"
#include "sql/schema/stored_eval.hpp"
#include "sql/select/expr_properties.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/quiet_condition.hpp"
#include "sql/select/shared_rows.hpp"

namespace dz::sql {

std::optional<size_t> resolved_position(const ColumnMap& map, const Expr& e) {
  const auto* c = e.as<expr::Column>();
  const auto* q = e.as<expr::QualifiedColumn>();
  if (c == nullptr && q == nullptr) return std::nullopt;
  const Result<size_t, SqlError> at =
      c != nullptr ? map.resolve(str_to_ascii_lowercase(c->name)) : map.resolve_qualified(str_to_ascii_lowercase(q->table), str_to_ascii_lowercase(q->column));
  if (!at) return std::nullopt;
  return *at;
}

namespace {

// Set while a statement one of whose computed constants fails is planned.
thread_local bool tl_computed_constants_fail = false;

bool plain_constant(const Expr& e) { return e.as<expr::Literal>() != nullptr || e.as<expr::Parameter>() != nullptr; }

// The combined positions of one item's columns: [first, end).
struct ItemSpan {
  size_t first = 0;
  size_t end = SIZE_MAX;
};

// An operand whose value is read, not computed per row: a literal, a
// parameter, an expression of those computed once for the statement (when
// none of the statement's fails), a column that resolves to one combined
// position, or COALESCE of such operands; `other_source` is set when a
// column lies outside `item`.
bool read_operand(const Expr& e, const ColumnMap& combined, ItemSpan item, bool& other_source) {
  if (plain_constant(e)) return true;
  if (const auto* c = e.as<expr::Coalesce>()) {
    for (const Expr& a : c->args) {
      if (!read_operand(a, combined, item, other_source)) return false;
    }
    return true;
  }
  const std::optional<size_t> at = resolved_position(combined, e);
  if (!at) return !tl_computed_constants_fail && expr_is_row_independent(e);
  other_source = other_source || *at < item.first || *at >= item.end;
  return true;
}

// A condition whose evaluation cannot fail over read operands. `other`
// is set when it reads a column outside `item`.
bool quiet_condition(const Expr& e, const ColumnMap& combined, ItemSpan item, bool& other) {
  return quiet_condition_of(e, [&](const Expr& x) { return read_operand(x, combined, item, other); });
}

// A conjunct of a one-table WHERE that its read may test as the single-table
// road tests its WHERE: every column reference resolves, and it holds no
// subquery, aggregate or volatile call (testing it again on the rows kept
// gives the same answer).
bool read_testable(const Expr& e, const ColumnMap& columns) {
  if (expr_contains_subquery(e) || expr_contains_aggregate(e, true)) return false;
  std::optional<std::string> volatile_call;
  find_volatile_call(e, volatile_call);
  if (volatile_call) return false;
  bool resolved = true;
  walk_operands(e, [&](const Expr& node) {
    if (node.as<expr::Column>() == nullptr && node.as<expr::QualifiedColumn>() == nullptr) return WalkStep::Descend;
    resolved = resolved && resolved_position(columns, node).has_value();
    return resolved ? WalkStep::Skip : WalkStep::Stop;
  });
  return resolved;
}

// A conjunct whose evaluation cannot fail; `driving_only` tells whether it
// reads only the driving table.
bool quiet_conjunct(const Expr& e, const ColumnMap& combined, ItemSpan item, bool& item_only) {
  bool other = false;
  const bool quiet = quiet_condition(e, combined, item, other);
  item_only = !other;
  return quiet;
}

}  // namespace

bool condition_cannot_fail(const Expr& e, const ColumnMap& combined) {
  bool other = false;
  return quiet_condition(e, combined, ItemSpan{}, other);
}

ComputedConstantsFail::ComputedConstantsFail(bool on) : outer_(tl_computed_constants_fail) {
  tl_computed_constants_fail = outer_ || on;
}

ComputedConstantsFail::~ComputedConstantsFail() { tl_computed_constants_fail = outer_; }

bool computed_constants_failing() { return tl_computed_constants_fail; }

bool computed_constant_fails(const Expr& condition) {
  bool fails = false;
  walk_operands(condition, [&](const Expr& e) {
    if (plain_constant(e) || !expr_is_row_independent(e)) return WalkStep::Descend;
    fails = !eval_const_expr(e, nullptr).has_value();
    return fails ? WalkStep::Stop : WalkStep::Skip;
  });
  return fails;
}

void collect_computed_constants(const Expr& condition, std::vector<Expr>& out) {
  walk_operands(condition, [&](const Expr& e) {
    if (plain_constant(e) || !expr_is_row_independent(e)) return WalkStep::Descend;
    out.push_back(e);
    return WalkStep::Skip;
  });
}

bool any_computed_constant_fails(std::span<const Expr> constants) {
  return std::any_of(constants.begin(), constants.end(),
                     [](const Expr& e) { return !eval_const_expr(e, nullptr).has_value(); });
}

bool has_computed_constant(const Expr& condition) {
  return !walk_operands(condition, [](const Expr& e) {
    return plain_constant(e) || !expr_is_row_independent(e) ? WalkStep::Descend : WalkStep::Stop;
  });
}

bool join_computed_constant_fails(const SelectStmt& s) {
  if (s.where_clause && computed_constant_fails(**s.where_clause)) return true;
  return std::any_of(s.joins.begin(), s.joins.end(),
                     [](const JoinClause& j) { return j.on_clause && computed_constant_fails(**j.on_clause); });
}

std::pair<std::vector<Expr>, std::vector<Expr>> split_driving_conjuncts(const SelectStmt& s,
                                                                        std::span<const ColumnDef> combined,
                                                                        size_t driving_width) {
  std::pair<std::vector<Expr>, std::vector<Expr>> out;
  if (!s.where_clause) return out;
  bool pushable = true;
  for (const JoinClause& j : s.joins) {
    pushable = pushable && (j.join_type == JoinType::Inner || j.join_type == JoinType::Left ||
                            j.join_type == JoinType::Cross);
  }
  const ColumnMap map = column_map_of(combined);
  // Over one table the read tests the conjuncts without subqueries as the
  // single-table road tests its WHERE, under the key bounds they give
  // (expressions of parameters included), and the others run on the rows
  // it keeps: a condition on a row the bounds exclude is not evaluated.
  const bool alone = s.joins.empty();
  for (const Expr* c : split_conjuncts(**s.where_clause)) {
    bool only = false;
    const bool driving = alone ? read_testable(*c, map) : quiet_conjunct(*c, map, ItemSpan{0, driving_width}, only) && only;
    (pushable && driving ? out.first : out.second).push_back(*c);
  }
  return out;
}

std::optional<Expr> driving_filter(const SelectStmt& s, std::span<const ColumnDef> combined,
                                   std::span<const size_t> starts) {
  const size_t width = starts.size() > 1 ? starts[1] : combined.size();
  return conjoin(split_driving_conjuncts(s, combined, width).first);
}

std::optional<Expr> item_filter(const SelectStmt& s, std::span<const ColumnDef> combined,
                                std::span<const size_t> starts, size_t k) {
  if (k == 0 || k >= starts.size() || k > s.joins.size()) return std::nullopt;
  for (const JoinClause& j : s.joins) {
    if (j.join_type != JoinType::Inner && j.join_type != JoinType::Left && j.join_type != JoinType::Cross) {
      return std::nullopt;
    }
  }
  const JoinClause& own_join = s.joins[k - 1];
  if (own_join.join_type == JoinType::Left) return std::nullopt;
  const ColumnMap map = column_map_of(combined);
  const ItemSpan item{starts[k], k + 1 < starts.size() ? starts[k + 1] : combined.size()};
  std::vector<Expr> kept;
  auto take_own = [&](const Expr& condition) {
    for (const Expr* c : split_conjuncts(condition)) {
      bool only = false;
      bool reads_item = false;
      walk_operands(*c, [&](const Expr& node) {
        if (const std::optional<size_t> at = resolved_position(map, node)) reads_item = reads_item || *at >= item.first;
        return WalkStep::Descend;
      });
      if (reads_item && quiet_conjunct(*c, map, item, only) && only) kept.push_back(*c);
    }
  };
  // Its own ON tests the pairs after the keys, each conjunct in turn: when
  // none of them can fail, a row its conditions drop meets no other
  // condition of that join on any road.
  if (own_join.on_clause && condition_cannot_fail(**own_join.on_clause, map)) take_own(**own_join.on_clause);
  // A WHERE condition that can fail would meet fewer rows on this read than
  // on a road that joins the table whole: only where none can, in the WHERE
  // or any ON, is the read free to test the WHERE's own.
  bool quiet = s.where_clause.has_value();
  for (const JoinClause& j : s.joins) quiet = quiet && (!j.on_clause || condition_cannot_fail(**j.on_clause, map));
  if (quiet) {
    for (const Expr* c : split_conjuncts(**s.where_clause)) quiet = quiet && condition_cannot_fail(*c, map);
  }
  if (quiet) take_own(**s.where_clause);
  return conjoin(std::move(kept));
}

namespace {

// Every item's columns as they are told under `ctes`, and where each
// item's begin; none when an item's columns cannot be told.
std::optional<std::pair<std::vector<ColumnDef>, std::vector<size_t>>> told_columns(const Schema& schema,
                                                                                   const CteMap& ctes,
                                                                                   const SelectStmt& s) {
  std::vector<ColumnDef> combined;
  std::vector<size_t> starts;
  for (size_t k = 0; k <= s.joins.size(); ++k) {
    if (k > 0 && s.joins[k - 1].table.args) return std::nullopt;
    const FromItemRef item = from_item_ref(s, k);
    std::optional<std::vector<ColumnDef>> columns =
        from_item_columns(schema, ctes, item.derived, item.name, item.qualifier);
    if (!columns) return std::nullopt;
    starts.push_back(combined.size());
    for (ColumnDef& c : *columns) {
      c.position = static_cast<uint16_t>(combined.size());
      combined.push_back(std::move(c));
    }
  }
  return std::pair{std::move(combined), std::move(starts)};
}

}  // namespace

std::optional<Expr> driving_filter_beside_sources(const Schema& schema, const SelectStmt& s) {
  if (s.from_subquery || s.from_args || s.from_json_table || schema.lookup_table(fold_name(s.from)) == nullptr) {
    return std::nullopt;
  }
  const CteMap none;
  const auto told = told_columns(schema, none, s);
  if (!told) return std::nullopt;
  return driving_filter(s, told->first, told->second);
}

std::optional<Expr> named_result_filter(const Schema& schema, const CteMap& ctes, const SelectStmt& s) {
  if (s.joins.empty() || s.from_subquery || s.from_args || s.from_json_table || !ctes.get(fold_name(s.from))) {
    return std::nullopt;
  }
  const auto told = told_columns(schema, ctes, s);
  if (!told) return std::nullopt;
  return driving_filter(s, told->first, told->second);
}

}  // namespace dz::sql
