// Counts the entries a walk reached and, when dropped, adds them to the
// manager's scanned total and to the scope cells of the calling thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "txn/manager.hpp"
#include "txn/scope_cells.hpp"

namespace dz::txn {

class ReadBudgetCharge {
 public:
  explicit ReadBudgetCharge(TxnManager& manager)
      : manager_(manager), cells_(thread_scope_cells(manager.id())) {}
  ReadBudgetCharge(const ReadBudgetCharge&) = delete;
  ReadBudgetCharge& operator=(const ReadBudgetCharge&) = delete;
  ~ReadBudgetCharge() {
    if (amount == 0) return;
    manager_.add_scanned_entries(amount);
    for (const auto& cell : cells_) cell->count.fetch_add(amount);
  }

  uint64_t amount = 0;

 private:
  TxnManager& manager_;
  std::vector<std::shared_ptr<ScopeCell>> cells_;
};

}  // namespace dz::txn
