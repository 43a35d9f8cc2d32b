// The join operator: joins the accumulated left rows with one source's
// right rows by join kind and ON condition. The `a = b` conjuncts that tie a
// left column to a right column become keys of a hash lookup over the right
// rows; without keys every right row is a candidate (a nested loop). Output
// order: per left row its matches in right-row order, then the NULL-filled
// left row of a LEFT/FULL join when nothing matched; after the last left
// row the unmatched right rows of a RIGHT/FULL join, NULL-filled on the left.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/eval/column_map.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/select/join_projection.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

class CancelCountdown;
class JoinHashTable;

// One `left = right` key: positions in the left row and in the right row.
struct JoinKey {
  size_t left = 0;
  size_t right = 0;
  bool written_left_first = true;
  uint8_t collation = kNoCollationCode;  // the comparison's collation code, as `=` itself picks it
};

// One `right = expression` key: a right column equal to a value computed
// from the left row's columns (`u.id = t.id + 1`, CAST(t.c AS INTEGER)).
struct ComputedJoinKey {
  // The ON condition's operand, its columns read by their positions in the
  // left row (InputRef).
  std::shared_ptr<const Expr> left;
  size_t right = 0;  // the position in the right row
  bool column_written_first = true;   // `u.id = t.id + 1` rather than `t.id + 1 = u.id`
  uint8_t collation = kNoCollationCode;  // the equality's, between two TEXT values
};

struct JoinKeyPlan {
  std::vector<JoinKey> keys;
  // Without column keys, where every other ON conjunct cannot fail: the
  // equalities of a right column with an expression of the left row's
  // columns made of arithmetic, negation, CAST and COALESCE over columns,
  // literals and parameters. They stay in the ON condition, which is
  // tested whole on each pair the keys find; the values are computed once
  // per left row, and where one fails to compute the pairs are tested
  // without keys, as written, so the join meets its error where it did.
  std::vector<ComputedJoinKey> computed;
  bool no_residual = true;  // every ON conjunct became a column key (or there is no ON)
  // The ON is one computed key alone: a pair passes when the key's value
  // computed for the left row equals the right column, as the ON compares
  // them (operands in the order written, the equality's collation).
  bool computed_key_alone = false;
};

// The keys of an ON condition over the combined columns.
JoinKeyPlan plan_join_keys(const Expr* on, std::span<const ColumnDef> combined, size_t left_width);

// Each left row's values of the plan's computed keys, row by row; none when
// one fails to compute (its error is the pairs' to meet) or the run is
// cancelled (the join's own polls report it).
std::optional<std::vector<Value>> computed_left_key_values(const JoinKeyPlan& plan, std::span<const Row> left,
                                                           const CancelFlag* cancel);
// Whether every key equality of `plan` holds between a left and a right
// row, each compared with its operands in the order written.
Result<bool, SqlError> join_keys_hold(const JoinKeyPlan& plan, const Row& left, const Row& right);

struct JoinInput {
  JoinType type = JoinType::Inner;
  const Expr* on = nullptr;  // prepared; null when the join has none
  std::span<const ColumnDef> combined;
  size_t left_width = 0;
  size_t right_width = 0;
  const JoinKeyPlan& plan;
  const CancelFlag* cancel = nullptr;
  // Where the FROM table's one-column primary key sits when the left rows
  // are that table's rows in key order.
  std::optional<size_t> left_key_order = std::nullopt;
  // Rows of only the picked values; honoured when the ON condition is the
  // key equalities alone, since a residual condition reads whole rows.
  const JoinProjectionSplit* projection = nullptr;
  // The right rows' key table on the plan's right key positions, when the
  // caller keeps one across runs; otherwise the join builds its own.
  const JoinHashTable* right_keys = nullptr;
  // The left rows' values of the plan's computed keys, when the caller has
  // computed them (computed_left_key_values); otherwise the join does.
  const std::vector<Value>* computed_keys = nullptr;
};

// The key table `execute_join` looks the right rows up in, over the
// plan's right key positions.
Result<JoinHashTable, SqlError> build_join_key_table(std::span<const Row> right, const JoinKeyPlan& plan,
                                                    CancelCountdown& countdown);

Result<std::vector<Row>, SqlError> execute_join(std::vector<Row> left, std::span<const Row> right,
                                                const JoinInput& in);

// The truth rule of ON: NULL, FALSE and 0 fail; any other value holds.
bool join_condition_holds(const Value& v);

}  // namespace dz::sql
