// What the compiled INSERT, UPDATE and DELETE share: a write runs only in a
// write transaction (never from a snapshot or inside a read transaction),
// reads its `$N` from the run's own parameters with no planner running (the
// general executor, when a run goes there, installs its own), and is tied to
// the statement object it was compiled from: its plans hold that statement's
// expressions, so a run of any other statement object goes to the general
// executor.
#pragma once

#include <string>
#include <utility>

#include "sql/compiled/compiled_statement.hpp"

namespace dz::sql {

class CompiledWrite : public CompiledStatement {
 public:
  NotHandled execute_on_snapshot(txn::ReadTxn snapshot, const Statement&) final {
    return NotHandled{std::move(snapshot)};
  }
  Result<std::variant<ExecutionResult, NotHandled>, SqlError> execute_in_read_txn(
      txn::ReadTxn&, GeneralExecutor&, const Statement&, std::span<const Value>) final {
    return std::variant<ExecutionResult, NotHandled>(NotHandled{});
  }
  bool needs_thread_params() const final { return false; }
  bool is_clock_free() const final { return clock_free_; }
  bool needs_transaction_clock() const final { return true; }

 protected:
  CompiledWrite(const Statement& source, std::string table_name, bool clock_free)
      : source_(&source), table_name_(std::move(table_name)), clock_free_(clock_free) {}

  const Statement* source_;
  std::string table_name_;
  bool clock_free_ = false;
};

}  // namespace dz::sql
