// Which WHERE conjuncts of a join of stored tables the driving (FROM)
// table's read may apply before the joins, and the column a reference
// resolves to over the combined columns, as the pipeline resolves it.
#pragma once

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "sql/eval/column_map.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/schema.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/select/join_execution.hpp"
#include "sql/select/shared_rows.hpp"

namespace dz::sql {

// The one column a reference names; none for other expressions and for
// names that resolve to no column or to several.
std::optional<size_t> resolved_position(const ColumnMap& map, const Expr& e);

// Whether evaluating a condition cannot fail on any row: comparisons, IS
// [NOT] NULL, IS [NOT] DISTINCT FROM, BETWEEN and IN lists of operands
// that are read, not computed per row (literals, parameters, columns that
// resolve to one position of `combined`, COALESCE of those, and
// expressions computed once for the statement), joined by AND, OR and NOT.
bool condition_cannot_fail(const Expr& e, const ColumnMap& combined);

// While one lives, expressions computed once for the statement do not
// count as read operands: the statement being planned has one that fails,
// and its conditions are then tested row by row, where that failure
// belongs (a statement that reads no row does not fail).
class ComputedConstantsFail {
 public:
  explicit ComputedConstantsFail(bool on);
  ~ComputedConstantsFail();
  ComputedConstantsFail(const ComputedConstantsFail&) = delete;
  ComputedConstantsFail& operator=(const ComputedConstantsFail&) = delete;

 private:
  bool outer_;
};

// Whether a ComputedConstantsFail that is on lives on this thread.
bool computed_constants_failing();

// Whether an expression of a condition computed once for the statement
// (more than a literal or parameter) fails under the current parameters.
bool computed_constant_fails(const Expr& condition);
// Whether a condition holds such an expression.
bool has_computed_constant(const Expr& condition);
// The expressions `computed_constant_fails` computes for `condition`, in
// its order, appended to `out`: what a plan kept across runs tests on each
// run instead of walking the condition again.
void collect_computed_constants(const Expr& condition, std::vector<Expr>& out);
// Whether one of them fails under the current parameters.
bool any_computed_constant_fails(std::span<const Expr> constants);
// Whether one of a join's WHERE and ON conditions holds one that fails.
bool join_computed_constant_fails(const SelectStmt& s);

// Splits the WHERE into the conjuncts the driving read may apply (those
// that cannot fail and read only the driving table's `driving_width`
// leading columns) and the rest, both in order; every join must be INNER,
// LEFT or CROSS, else all are the rest. A condition that can fail is thus
// tested only on rows that pass every condition that cannot: a driving
// row the read drops is never joined, so neither its ON conditions nor the
// WHERE's other conjuncts run on it. Over one table, every conjunct without
// a subquery, aggregate or volatile call goes to the read, as the
// single-table road's read tests them.
std::pair<std::vector<Expr>, std::vector<Expr>> split_driving_conjuncts(const SelectStmt& s,
                                                                        std::span<const ColumnDef> combined,
                                                                        size_t driving_width);

// The conjuncts of split_driving_conjuncts that the driving read applies,
// joined by AND, over stored items whose columns begin at `starts` in
// `combined`; none when there are none.
std::optional<Expr> driving_filter(const SelectStmt& s, std::span<const ColumnDef> combined,
                                   std::span<const size_t> starts);

// The conjuncts that cannot fail and read only item `k`'s columns (k > 0;
// `starts` as above), joined by AND: what that item's own read may test
// before it is joined, when it is joined INNER or CROSS and every join is
// INNER, CROSS or LEFT, so that its rows are never NULL-extended. They come
// from its join's ON when no conjunct of that ON can fail, and from the
// WHERE when no condition of the WHERE or of an ON can, so that every road,
// whether it tests them there or not, meets the same outcome; none when
// there are none.
std::optional<Expr> item_filter(const SelectStmt& s, std::span<const ColumnDef> combined,
                                std::span<const size_t> starts, size_t k);

// The same for a statement whose FROM item is a stored table beside items
// that are not (a derived table, a LATERAL item), over every item's
// columns as they are told with no named result in scope; none when an
// item's columns cannot be told.
std::optional<Expr> driving_filter_beside_sources(const Schema& schema, const SelectStmt& s);

// The same for a statement whose FROM item is a named result (a WITH item,
// a recursive item's working rows) joined to other items, over their
// columns as told under `ctes`: the conjuncts its rows are filtered by
// before the first join, so that a working row the WHERE drops probes no
// table. None when there are none or an item's columns cannot be told.
std::optional<Expr> named_result_filter(const Schema& schema, const CteMap& ctes, const SelectStmt& s);

}  // namespace dz::sql
