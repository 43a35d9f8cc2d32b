// The compiled form of one cached statement for one schema generation: what
// the connection's statement cache runs instead of the general executor.
// SELECT (`CompiledSelect`), INSERT, UPDATE and DELETE (`CompiledInsert`,
// `CompiledUpdate`, `CompiledDelete`) compile here; the connection supplies
// the general roads through `GeneralExecutor`, since they live above this
// layer.
#pragma once

#include <optional>
#include <span>
#include <variant>

#include "base/result.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/schema.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"
#include "txn/read_txn.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {

// What only the connection can run: a query on a read snapshot, or inside
// the write transaction (where it must see the transaction's own changes).
class GeneralExecutor {
 public:
  virtual ~GeneralExecutor() = default;
  virtual Result<ExecutionResult, SqlError> run_select_readonly(txn::ReadTxn& snapshot, const SelectQuery& query) = 0;
  // One SELECT of the statement (a subquery's, or the statement with its
  // subqueries answered) on the read snapshot, under no named results.
  virtual Result<ExecutionResult, SqlError> run_select(txn::ReadTxn& snapshot, const SelectStmt& stmt) = 0;
  virtual Result<ExecutionResult, SqlError> run_with_ctes(txn::WriteTxn& txn, const SelectQuery& query) = 0;
  // An INSERT, UPDATE or DELETE by the general executor in the write
  // transaction, under the whole statement context (clock, session zone,
  // parameters), whatever the compiled form installed: what a compiled
  // write hands back when one run's values do not fit its plan.
  virtual Result<ExecutionResult, SqlError> run_general_write(txn::WriteTxn& txn, const Statement& stmt) = 0;
  virtual const Schema& schema() const = 0;
  // The same catalog for the executors that keep the transaction's notes
  // of written tables in it.
  virtual Schema& write_schema() = 0;
};

// The transaction a compiled statement runs in.
using CompiledTxn = std::variant<txn::WriteTxn*, txn::ReadTxn*>;

// A statement the compiled object leaves to its caller; a snapshot handed
// over comes back untouched.
struct NotHandled {
  std::optional<txn::ReadTxn> snapshot;
};

class CompiledStatement {
 public:
  virtual ~CompiledStatement() = default;

  // Runs the statement; always answers (a result or an error).
  virtual Result<ExecutionResult, SqlError> execute(GeneralExecutor& conn, const Statement& stmt,
                                                    std::span<const Value> params, CompiledTxn txn) = 0;
  // Runs on a snapshot the caller hands over. No compiled form streams rows
  // itself, so the snapshot always comes back.
  virtual NotHandled execute_on_snapshot(txn::ReadTxn snapshot, const Statement& stmt) = 0;
  // Runs on the snapshot of an explicit READ ONLY transaction, or leaves the
  // statement to `execute`.
  virtual Result<std::variant<ExecutionResult, NotHandled>, SqlError> execute_in_read_txn(
      txn::ReadTxn& snapshot, GeneralExecutor& conn, const Statement& stmt, std::span<const Value> params) = 0;
  // The run reads the statement's parameters from the thread's slot.
  virtual bool needs_thread_params() const = 0;
  // The result depends neither on the statement clock nor on the session
  // time zone: the caller installs no context value but the parameters.
  virtual bool is_clock_free() const = 0;
  // Asked only when not clock-free: the transaction instant is read too.
  virtual bool needs_transaction_clock() const = 0;
};

}  // namespace dz::sql
