// The compiled single-table scan: `SELECT items FROM t WHERE condition` on a
// read snapshot with the plan the compile step built. A WHERE that fixes the
// whole primary key runs as one key lookup (a value that does not convert to
// the key's type falls back to a full scan filtered by the WHERE); any other
// WHERE plans its access path on every run, or once per shape of the run's
// values where `ScanPathCache` can tell the choice; an index path whose
// entries hold every column read is scanned without the table, and writes
// a SELECT list of plain columns straight from the entries when it enforces
// the whole WHERE. A statement with an ORDER BY (and any LIMIT or OFFSET)
// runs here only when its path's key order is that order, as the general
// road would read it: the path's tree in key order, forward or backward,
// stopping after LIMIT + OFFSET rows; other runs are left to the caller.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "sql/access/decode_plans.hpp"
#include "sql/access/row_decoding.hpp"
#include "sql/compiled/compiled_scan_order.hpp"
#include "sql/compiled/plan_extraction.hpp"
#include "sql/compiled/scan_path_cache.hpp"
#include "sql/compiled/tree_memo.hpp"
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
  // Per position: no later output takes the same stored column, so its
  // value may be moved out of the row.
  std::vector<bool> last_use;
  // The positions are the row's columns in order: rows are the output.
  bool whole_rows = false;
};

struct CompiledScanPlan {
  SimpleSelectPlan simple;
  std::optional<std::vector<KeyOperand>> key_operands;  // the key-lookup form
  // The rows of a road that applied the whole WHERE (the key lookup, a
  // planned path, a covering scan whose index enforces it) become output
  // rows by position alone.
  std::optional<DirectProjection> direct;
  // The whole-row decoding of the key lookup and of planned roads when no
  // decode plan narrows them, built once rather than per run.
  std::shared_ptr<const RowTemplate> whole_row;
  // Every column the statement names resolves in the table, so a run has
  // no reference error left to report before projecting.
  bool references_resolve = false;
  // Every column the WHERE names resolves in the table: the planned roads
  // skip that check, which otherwise fails each run before any row is read.
  bool where_columns_resolve = false;
  // The planned roads' path choices; none when the WHERE's shape does not
  // let a choice be kept.
  std::shared_ptr<ScanPathCache> paths;
  // The trees' descriptors at the newest commit a run read.
  std::shared_ptr<TreeMemo> trees;
  // The ordered form's key-order choices; none for a statement without
  // ORDER BY.
  std::shared_ptr<KeyOrderChoices> key_orders;
  // Per index of the table, in its order: the columns its entries hold when
  // they hold every column the statement needs (`covering_index_columns`).
  std::vector<std::optional<std::vector<std::pair<size_t, size_t>>>> covering;
  // The WHERE is the key's equalities alone: the row a key finds is one the
  // WHERE keeps, so it is decoded without testing the WHERE (as the
  // planner's exact key lookup does).
  bool key_exact = false;
};

// The compiled scan of a SELECT the simple plan accepts.
CompiledScanPlan make_compiled_scan_plan(SimpleSelectPlan simple, const SelectStmt& stmt);
// The ordered form: `simple` is planned for the statement without its
// ORDER BY, LIMIT and OFFSET, which `stmt` has.
CompiledScanPlan make_ordered_scan_plan(SimpleSelectPlan simple, const SelectStmt& stmt);

// Nothing when the plan does not answer this run (the ordered form on a path
// whose key order is not the ORDER BY's).
Result<std::optional<QueryResult>, SqlError> execute_compiled_scan(const CompiledScanPlan& plan,
                                                                   const SelectStmt& stmt, txn::ReadTxn& snapshot);
// The same under `where`, this run's form of the plan's WHERE: alike in
// every node but the values of its value sets (the answers of IN
// subqueries folded in on this run), where `stmt` has it. Its path is
// planned afresh: the plan's path choices are keyed on its own WHERE.
Result<std::optional<QueryResult>, SqlError> execute_compiled_scan_over(const CompiledScanPlan& plan,
                                                                        const SelectStmt& stmt, const Expr& where,
                                                                        txn::ReadTxn& snapshot);

}  // namespace dz::sql
