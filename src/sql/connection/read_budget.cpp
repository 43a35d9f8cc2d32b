#include "sql/connection/read_budget.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace dz::sql {

namespace {
thread_local std::vector<std::shared_ptr<txn::ReadBudget>> t_budgets;
}  // namespace

ReadBudgetScope::ReadBudgetScope(std::shared_ptr<txn::ReadBudget> budget) { t_budgets.push_back(std::move(budget)); }

ReadBudgetScope::~ReadBudgetScope() {
  if (t_budgets.empty()) {
    std::fputs("internal fault: read-budget scope stack remains balanced\n", stderr);
    std::abort();
  }
  t_budgets.pop_back();
}

std::shared_ptr<txn::ReadBudget> innermost_read_budget() {
  return t_budgets.empty() ? nullptr : t_budgets.back();
}

}  // namespace dz::sql
