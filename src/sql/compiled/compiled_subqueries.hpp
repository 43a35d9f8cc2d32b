// A SELECT over one FROM item whose subqueries read none of its rows, as
// a compiled statement runs it: each call runs the subqueries once, in the
// order the general road runs them, folds their answers into the statement
// (an IN subquery becoming the value set the planner reads as a key or
// index list) and runs the statement that is left, which holds no
// subquery, through its compiled scan where it has one. What the general
// road finds out on every call (that the subqueries are uncorrelated, how
// each inner SELECT is read, which collation a one-column answer compares
// under) depends on the catalog alone, so it is settled once, when the
// statement compiles for its schema generation.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "sql/compiled/compiled_scan.hpp"
#include "sql/compiled/compiled_statement.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/schema.hpp"
#include "sql/types/collation.hpp"

namespace dz::sql {

struct CompiledSubquery {
  const SelectStmt* stmt = nullptr;  // the inner SELECT, inside the plan's statement
  // What runs in its place for an EXISTS: its first row query, when it has one.
  std::shared_ptr<const SelectStmt> first_row;
  // The compiled read of what runs; none when it has no scan form (a join, a view, a
  // subquery of its own), and then the general road reads it.
  std::optional<CompiledScanPlan> scan;
  std::vector<Collation> collations;  // of its answer, when that has one column
};

// The statement with each of its scalar subqueries, all in its WHERE, in
// place of a parameter after its own ones (`$N+1` for the first to run,
// ...), and its compiled scan: a run installs the answers there and reads
// as a cached statement reads `$N`, by its key lookup or planned path.
struct AnswerParameterScan {
  std::shared_ptr<const SelectStmt> stmt;
  CompiledScanPlan scan;
  uint64_t own_parameters = 0;  // N: the parameters each run is given
};

struct UncorrelatedSubqueries {
  // The statement as the executor reaches its subqueries: its views,
  // derived tables and WITH items merged in.
  std::shared_ptr<const SelectStmt> select;
  std::vector<CompiledSubquery> inner;  // in the order they run
  // The compiled scan of the statement left once its subqueries, all in its
  // WHERE, are folded in, when it has one: built over empty answers, run
  // under each call's WHERE.
  std::optional<CompiledScanPlan> outer_scan;
  // The scan that takes the answers as parameters, when every subquery is
  // a scalar one of the WHERE and that statement has a scan form; runs
  // take it before the rest.
  std::optional<AnswerParameterScan> answered;
};

// None unless the general road would run every subquery of `planned` once
// and then the statement without them: `planned` reads one FROM item, as
// does `written` (the query's own SELECT before merging, when it has one),
// no subquery reads that item's row, and folding the answers in leaves no
// subquery behind. Without `scans` every SELECT is read by the general
// road.
std::optional<UncorrelatedSubqueries> build_uncorrelated_subqueries(const Schema& schema, const SelectStmt* written,
                                                                    std::shared_ptr<const SelectStmt> planned,
                                                                    bool scans);

// The rows and the first error the general road gives the statement.
Result<ExecutionResult, SqlError> execute_uncorrelated_subqueries(const UncorrelatedSubqueries& plan,
                                                                  GeneralExecutor& conn, txn::ReadTxn& snapshot);

}  // namespace dz::sql
