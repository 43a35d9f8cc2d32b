// What the compiled INSERT, UPDATE and DELETE share. At compile time: which
// target tables a compiled write may serve on its own, and whether what it
// evaluates needs the statement context. At run time: the refusal inside a
// read-only transaction, the key of one run from the bound operands, the
// write context, and the end every run shares with the general dispatcher.
//
// A compiled write is tied to the catalog generation it was made for, so
// everything it settled from the table's definition (positions, decode
// plans, the ON CONFLICT target) holds while it runs; it looks the table up
// again on every run rather than keep a pointer into the catalog.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/compiled/compiled_statement.hpp"
#include "sql/compiled/plan_extraction.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/schema.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"
#include "sql/write/write_context.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {

// ---- compile time ----

// The stored table `written` names, when a compiled write may serve it: not
// a view or materialized view, no pending legacy recovery in the catalog,
// no enabled trigger on it and (with `no_referencing_keys`) no foreign key
// of another table pointing at it. Triggers and referential actions run
// statements of their own, which only the general executor runs.
const TableSchema* compilable_write_target(const Schema& schema, std::string_view written, bool no_referencing_keys);

// Whether every expression the table stores (DEFAULTs, generated columns,
// CHECKs, index keys and partial-index predicates) can be evaluated without
// the statement clock and session time zone. Conservative: a definition
// held only as text counts as needing them.
bool table_expressions_context_free(const TableSchema& table);

// Context-free statement (its own expressions) over a context-free table.
bool write_is_context_free(const Statement& stmt, const TableSchema& table);

// One operand per primary-key column when the WHERE binds the whole key of
// the table by `key = literal` or `key = $N` conjuncts; `exact` is set when
// those conjuncts are the whole clause, each binding a key column once (then
// the general planner's key lookup needs no further test of the clause).
struct BoundKey {
  std::vector<KeyOperand> operands;
  bool exact = false;
};
std::optional<BoundKey> bind_write_key(const TableSchema& table, std::string_view written, const Expr& where);

// ---- run time ----

// The general executor's answer to a write inside a READ ONLY transaction.
SqlError read_only_write_refusal();

// The primary-key bytes of one run from the bound operands and the run's
// parameters; none when a value has no exact counterpart in its key
// column's type (the run then goes to the general executor).
Result<std::optional<std::vector<uint8_t>>, SqlError> encode_bound_key(std::span<const KeyOperand> operands,
                                                                      const TableSchema& table,
                                                                      std::span<const Value> params);

// The write context of one compiled run in `txn`: the catalog of the
// connection, the run's parameters, the session zone the run installed (none
// for a clock-free run) and the transaction's cancel flag, which `cancel`
// holds for the context's lifetime.
WriteContext compiled_write_context(GeneralExecutor& conn, txn::WriteTxn& txn, std::span<const Value> params,
                                    const CancelFlag& cancel);

// As the general dispatcher ends a write: a run that succeeded while its
// cancel flag was set answers Interrupted.
Result<ExecutionResult, SqlError> end_compiled_write(Result<ExecutionResult, SqlError> result, const CancelFlag& cancel);

}  // namespace dz::sql
