// The compiled set operation: UNION, INTERSECT or EXCEPT [ALL] of two plain
// column lists of one stored table each. Each side's projected rows are kept
// per snapshot generation, so a repeated run only applies the operation.
// Rows are equal under the output collations, as the general executor
// compares them (NULLs, and NaNs, equal themselves; 1 equals 1.0).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/schema.hpp"
#include "sql/types/collation.hpp"
#include "sql/types/sql_error.hpp"
#include "txn/read_txn.hpp"

namespace dz::sql {

struct CompoundArm {
  std::shared_ptr<const TableSchema> table;
  std::vector<size_t> positions;  // the SELECT list's columns, repeats allowed
  SelectStmt read;                // reads each listed column once
};

struct CompoundPlan {
  std::vector<CompoundArm> arms;
  std::vector<std::string> columns;
  std::vector<Collation> collations;
  bool all = false;
  SetOperator op = SetOperator::Union;
};

struct CompoundDataCache {
  uint64_t generation = 0;
  std::vector<std::vector<Row>> arm_rows;
};

struct CompoundCacheSlot {
  std::mutex lock;
  std::shared_ptr<const CompoundDataCache> cache;
};

std::optional<CompoundPlan> build_compound_plan(const Schema& schema, const CompoundSelect& compound);

Result<QueryResult, SqlError> execute_compiled_compound(txn::ReadTxn& snapshot, const CompoundPlan& plan,
                                                        CompoundCacheSlot& slot);

}  // namespace dz::sql
