// Grouping folded into a join on one INTEGER key: each left row's matches
// are looked up in the inner rows' key map and folded straight into their
// group's aggregate states, so no joined row is built and no column name is
// looked up per row. Taken for a SELECT list of column references and
// COUNT(*), COUNT, SUM, AVG, MIN or MAX of one column, grouped by column
// references (or not grouped), without HAVING, DISTINCT, ORDER BY or a
// WHERE left over for the joined rows. The groups, their order, the first
// row a bare column is read from and each group's summation order are
// those of the general pipeline over the joined rows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "base/result.hpp"
#include "sql/access/aggregate_state.hpp"
#include "sql/access/fused_plan.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/select/row_key_set.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

// Inner row indices per INTEGER key, in inner row order; NULL keys absent.
// One index is held in place: most keys of a probed join find one row.
using IntegerKeyRows = absl::flat_hash_map<int64_t, absl::InlinedVector<uint32_t, 1>>;

// Positions are in the combined row: left columns, then the inner table's.
struct JoinGroupItem {
  bool aggregate = false;
  AggregateKind kind = AggregateKind::CountStar;
  Collation collation = Collation::Binary;  // MIN and MAX
  size_t position = 0;                      // the column read (not for COUNT(*))
};

struct JoinGroupFold {
  std::vector<size_t> key_positions;  // GROUP BY keys, in order
  std::vector<Collation> key_collations;
  std::vector<JoinGroupItem> items;  // the SELECT list
  std::vector<std::string> names;
};

// The fold for the statement the pipeline would run over `combined` rows;
// none when its shape is not one the fold answers.
std::optional<JoinGroupFold> plan_join_group_fold(const SelectStmt& stmt, std::span<const ColumnDef> combined);

// Whether the fold reads no inner column (its keys and arguments lie before
// `left_width`; COUNT(*) reads none): each left row then needs only the
// number of inner rows it pairs with.
bool fold_reads_left_only(const JoinGroupFold& fold, size_t left_width);

// Folds left rows one at a time, in the order the join would list them.
class JoinGroupFolder {
 public:
  // `inner` and `map` outlive the folder. LEFT JOIN (`keep_left`): an
  // unmatched left row joins a row of NULLs.
  JoinGroupFolder(const JoinGroupFold& fold, std::span<const Row> inner, const IntegerKeyRows& map, size_t left_at,
                  size_t left_width, bool keep_left);
  // A folder fed by `add_matches` alone, for a fold that reads left columns
  // only (`fold_reads_left_only`).
  JoinGroupFolder(const JoinGroupFold& fold, size_t left_width, bool keep_left);

  // Folds one left row (as wide as the left side) with its matches; false
  // when its key is neither INTEGER nor NULL or a value does not fold (a
  // type error, an interval out of range): the general pipeline then runs
  // and reports the error it meets first.
  // Requires: the folder was given the inner rows and their key map.
  bool add(std::span<const Value> left);

  // Folds one left row as paired with `matches` inner rows, none of whose
  // values the fold reads; false as for `add`.
  bool add_matches(std::span<const Value> left, uint64_t matches);

  // The statement's rows: one per group in ascending key order, OFFSET and
  // LIMIT applied.
  Result<QueryResult, SqlError> finish(const SelectStmt& stmt, const CancelFlag* cancel);

 private:
  JoinGroupFolder(const JoinGroupFold& fold, std::span<const Row> inner, const IntegerKeyRows* map, size_t left_at,
                  size_t left_width, bool keep_left);
  uint32_t group_of(std::span<const Value> left, const Row* right);
  uint32_t open_group(std::span<const Value> left, const Row* right);
  bool fold_pair(uint32_t group, std::span<const Value> left, const Row* right);
  const Value& value_at(std::span<const Value> left, const Row* right, size_t at) const {
    if (at < left_width_) return left[at];
    return right != nullptr ? (*right)[at - left_width_] : null_;
  }

  const JoinGroupFold& fold_;
  std::span<const Row> inner_;
  const IntegerKeyRows* map_;  // null when fed by `add_matches`
  size_t left_at_;
  size_t left_width_;
  bool keep_left_;
  bool inner_keys_;  // every key is an inner column: an inner row's group is found once
  std::vector<const JoinGroupItem*> calls_;
  std::vector<const JoinGroupItem*> bare_;  // SELECT items read from a group's first row
  std::vector<AggregateState> states_;      // per group, one per call
  std::vector<Value> firsts_;               // per group, one per bare item
  std::vector<Row> keys_;
  absl::flat_hash_map<Row, uint32_t, RowKeyHash, RowKeyEqual> index_;
  std::vector<int64_t> inner_group_;
  Row key_;
  Value null_;
  bool seen_ = false;  // a row was folded
};

// Folds every left row; none when one does not fold (see `add`).
Result<std::optional<QueryResult>, SqlError> fold_join_groups(JoinGroupFolder& folder, std::span<const Row> left,
                                                              const SelectStmt& stmt, const CancelFlag* cancel);

}  // namespace dz::sql
