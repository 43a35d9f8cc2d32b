// The per-thread stack of read budgets. While a scope is open, queries on
// this thread run in bounded mode (read-only SELECTs only) and charge their
// reads to the innermost budget.
#pragma once

#include <memory>

#include "txn/types.hpp"

namespace dz::sql {

class ReadBudgetScope {
 public:
  explicit ReadBudgetScope(std::shared_ptr<txn::ReadBudget> budget);
  // Pops the innermost budget; scopes close innermost first.
  ~ReadBudgetScope();
  ReadBudgetScope(const ReadBudgetScope&) = delete;
  ReadBudgetScope& operator=(const ReadBudgetScope&) = delete;
};

// The innermost budget of the calling thread, or null when no scope is open.
std::shared_ptr<txn::ReadBudget> innermost_read_budget();

}  // namespace dz::sql
