// The two small services of compiled SELECTs: the encoded primary key of one
// run from the operands the compile step bound (literals, `$N` and key
// constants of them), and the heap size charge of one value against the
// result cache's byte budget.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "sql/compiled/plan_extraction.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

// The value of one operand for this run where it lies (the literal, or
// parameter N of the running statement: ParameterCountMismatch when N is 0
// or beyond them), or computed into `computed`; null when a computed one
// fails to evaluate (the caller then leaves it to the rows, which report the
// failure where they evaluate it).
Result<const Value*, SqlError> key_operand_value(const KeyOperand& operand, std::span<const Value> params,
                                                 std::optional<Value>& computed);
// The key bytes, or none when a value cannot be converted to its key
// column's type or fails to evaluate (the caller then reads without a key
// lookup); `planner_reads`, when given, is set for the second kind and for
// a subquery's answer (`set_thread_answer_parameters`) that makes no key,
// NULL among them: the planner reads that WHERE as the general road does
// with the answer folded in (a failing bound left out, a NULL answer
// equal to no key). Parameters come from the thread's current statement
// parameters.
Result<std::optional<std::vector<uint8_t>>, SqlError> encode_compiled_key(std::span<const KeyOperand> operands,
                                                                         const TableSchema& table,
                                                                         bool* planner_reads = nullptr);
// Deducts the value's heap bytes (arrays element by element) from
// `remaining`; false at the first charge that does not fit.
bool charge_value_heap_bytes(const Value& v, uint64_t& remaining);

}  // namespace dz::sql
