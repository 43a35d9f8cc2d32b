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
#include "base/result.hpp"
#include "sql/access/fused_plan.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

// Inner row indices per INTEGER key, in inner row order; NULL keys absent.
using IntegerKeyRows = absl::flat_hash_map<int64_t, std::vector<uint32_t>>;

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
  size_t aggregates = 0;
};

// The fold for the statement the pipeline would run over `combined` rows;
// none when its shape is not one the fold answers.
std::optional<JoinGroupFold> plan_join_group_fold(const SelectStmt& stmt, std::span<const ColumnDef> combined);

struct JoinGroupInput {
  std::span<const Row> left;
  std::span<const Row> inner;
  const IntegerKeyRows& map;
  size_t left_at = 0;     // the left row's key column
  size_t left_width = 0;  // combined positions below this are the left row's
  bool keep_left = false;  // LEFT JOIN: an unmatched left row joins a row of NULLs
  const CancelFlag* cancel = nullptr;
};

// The statement's result, or none when a value fails to fold (a type
// error, an interval out of range): the general pipeline then runs and
// reports the error it meets first. Requires: every left key is INTEGER or
// NULL.
Result<std::optional<QueryResult>, SqlError> fold_join_groups(const JoinGroupFold& fold, const JoinGroupInput& in,
                                                              const SelectStmt& stmt);

}  // namespace dz::sql
