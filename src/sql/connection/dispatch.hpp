// Hands one parsed statement to the executor that runs it, inside the
// transaction the connection chose: the write transaction, a read snapshot,
// or none for statements that manage their own transactions. Every arm
// refuses first what the transaction's state forbids (a pending legacy
// catalog recovery, a failure mark, a tripped cancellation flag) and marks
// the write transaction failed when a statement fails after changing it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/database.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/schema.hpp"
#include "sql/types/sql_error.hpp"
#include "txn/read_txn.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {

using Params = std::span<const Value>;

// The error a marked write transaction answers with; none when healthy.
std::optional<SqlError> failure_mark_error(const txn::WriteTxn& txn);
// Marks `txn` after `error` when it changed since `operation_count` and is
// still healthy: interrupted for the interrupted error, failed otherwise.
void mark_after_failure(txn::WriteTxn& txn, uint64_t operation_count, const SqlError& error);
// The refusal while the schema says a legacy catalog recovery is pending.
std::optional<SqlError> legacy_recovery_refusal(const Schema& schema, const Statement& stmt);

Result<ExecutionResult, SqlError> dispatch_write(core::DatabaseHandle& db, txn::WriteTxn& txn, Schema& schema,
                                                 const Statement& stmt, Params params);
Result<ExecutionResult, SqlError> dispatch_read(core::DatabaseHandle& db, txn::ReadTxn& snapshot, Schema& schema,
                                                const Statement& stmt);
Result<ExecutionResult, SqlError> dispatch_standalone(core::DatabaseHandle& db, Schema& schema, const Statement& stmt,
                                                      Params params);
Result<ExecutionResult, SqlError> dispatch_insert(core::DatabaseHandle& db, txn::WriteTxn& txn, Schema& schema,
                                                  const InsertStmt& stmt, Params params);
Result<ExecutionResult, SqlError> run_select_readonly(core::DatabaseHandle& db, txn::ReadTxn& snapshot, Schema& schema,
                                                      const SelectQuery& query);
// One SELECT without WITH items, under no named results.
Result<ExecutionResult, SqlError> run_select_stmt_readonly(core::DatabaseHandle& db, txn::ReadTxn& snapshot,
                                                           const Schema& schema, const SelectStmt& stmt);

// The connection's TEMP table names in the schema: each raises the schema
// generation when it changes something.
void register_temp_alias(Schema& schema, std::string_view name, std::string physical);
std::optional<std::string> forget_temp_alias(Schema& schema, std::string_view name);

}  // namespace dz::sql
