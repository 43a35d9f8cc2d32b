// The memory engine's road into SQL: statements on a connection with their
// errors converted to `MemoryError`, and the BEGIN ... COMMIT frame of every
// memory write (after a failure ROLLBACK runs, its outcome ignored, and the
// first failure is returned).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "base/result.hpp"
#include "mem/error/memory_error.hpp"
#include "sql/connection/connection.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/types/value.hpp"

namespace dz::mem {

Result<sql::QueryResult, MemoryError> query(sql::Connection& conn, std::string_view sql,
                                            std::span<const sql::Value> params = {});
Result<sql::ExecutionResult, MemoryError> execute(sql::Connection& conn, std::string_view sql);
Result<sql::ExecutionResult, MemoryError> execute_params(sql::Connection& conn, std::string_view sql,
                                                         std::span<const sql::Value> params);

// The statements run through the three calls above in this process: what
// tests bound a memory call's work by (a count, not a time).
uint64_t memory_statements_run();

// Runs `body(conn)` (returning Result<T, MemoryError>) between BEGIN and
// COMMIT; a failure of the body or of COMMIT rolls back.
template <class Body>
auto in_transaction(sql::Connection& conn, Body&& body) -> decltype(body(conn)) {
  if (auto begun = execute(conn, "BEGIN"); !begun) return fail(std::move(begun).error());
  auto outcome = body(conn);
  if (!outcome) {
    (void)conn.execute("ROLLBACK");
    return outcome;
  }
  if (auto committed = execute(conn, "COMMIT"); !committed) {
    (void)conn.execute("ROLLBACK");
    return fail(std::move(committed).error());
  }
  return outcome;
}

// The debug form of a value, as the stored-value messages quote it.
std::string value_debug(const sql::Value& value);

// A region name as every memory operation uses it: ASCII A-Z lowered, every
// other byte unchanged.
std::string ascii_lowercase(std::string_view name);

}  // namespace dz::mem
