// The memory budget of rows held whole. A statement that must keep its rows
// (a join's output, a table read for sorting or grouping, a projected
// result, a group table) charges them as they accumulate, a batch at a
// time, at an estimate per row; an accumulation that grows past the budget
// fails the statement with `MemoryBudgetExceeded` instead of letting the
// process run out of memory. The budget is an eighth of the machine's
// physical memory; tests lower it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

// The bytes one accumulation of rows may reach.
uint64_t memory_budget_bytes();

// Tests lower the budget so small tables reach it; 0 restores the default.
void set_memory_budget_bytes(uint64_t bytes);

// The largest charge any accumulation reached since the last reset: tests
// bound the rows a road holds through it.
uint64_t memory_budget_peak_bytes();
void reset_memory_budget_peak();

// The estimated bytes of one held row: its vector and its values (a shared
// payload block is counted by its owner, not by every row that copies it).
inline uint64_t held_row_bytes(const Row& row) {
  return sizeof(Row) + 16 + row.capacity() * sizeof(Value);
}

// The charge of one growing list of rows. `charge` costs one comparison per
// call until a batch of rows has accumulated; the batch is then estimated
// from its last row and added.
class HeldRows {
 public:
  static constexpr size_t kBatch = 1024;

  Result<void, SqlError> charge(std::span<const Row> rows) {
    if (rows.size() < charged_rows_ + kBatch) return {};
    return charge_batch(rows);
  }
  // A charge not tied to a list (a group table's states); checked at once.
  Result<void, SqlError> charge_bytes(uint64_t bytes);
  uint64_t bytes() const { return bytes_; }

 private:
  Result<void, SqlError> charge_batch(std::span<const Row> rows);

  size_t charged_rows_ = 0;
  uint64_t bytes_ = 0;
};

}  // namespace dz::sql
