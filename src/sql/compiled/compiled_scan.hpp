// The compiled single-table scan: `SELECT items FROM t WHERE condition` on a
// read snapshot with the plan the compile step built. A WHERE that fixes the
// whole primary key runs as one key lookup (a value that does not convert to
// the key's type falls back to a full scan filtered by the WHERE); any other
// WHERE plans its access path afresh on every run; an index path whose
// entries hold every column read is scanned without the table, and writes
// a SELECT list of plain columns straight from the entries when it enforces
// the whole WHERE.
#pragma once

#include <optional>
#include <vector>

#include "base/result.hpp"
#include "sql/access/decode_plans.hpp"
#include "sql/compiled/plan_extraction.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/types/sql_error.hpp"
#include "txn/read_txn.hpp"

namespace dz::sql {

// A SELECT list of plain columns, resolved once: the stored positions in
// output order and the output names.
struct DirectProjection {
  std::vector<size_t> positions;
  std::vector<std::string> names;
};

struct CompiledScanPlan {
  SimpleSelectPlan simple;
  std::optional<std::vector<KeyOperand>> key_operands;  // the key-lookup form
  // The key lookup's rows, and a covering scan's when its index enforces
  // the whole WHERE, become output rows by position alone.
  std::optional<DirectProjection> direct;
};

// The compiled scan of a SELECT the simple plan accepts.
CompiledScanPlan make_compiled_scan_plan(SimpleSelectPlan simple, const SelectStmt& stmt);

Result<QueryResult, SqlError> execute_compiled_scan(const CompiledScanPlan& plan, const SelectStmt& stmt,
                                                    txn::ReadTxn& snapshot);

}  // namespace dz::sql
