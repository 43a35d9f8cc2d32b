// Scope cells count the table entries that scans visit while a caller on
// the same thread (EXPLAIN ANALYZE) is watching. Each thread keeps its own
// list of (cell, manager id) registrations.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace dz::txn {

struct ScopeCell {
  std::atomic<uint64_t> count{0};
};

// Unregisters its cell when dropped.
class ScopeCellGuard {
 public:
  ScopeCellGuard(std::shared_ptr<ScopeCell> cell, uint64_t manager_id)
      : cell_(std::move(cell)), manager_id_(manager_id) {}
  ScopeCellGuard(ScopeCellGuard&& o) noexcept = default;
  ScopeCellGuard& operator=(ScopeCellGuard&&) = delete;
  ScopeCellGuard(const ScopeCellGuard&) = delete;
  ~ScopeCellGuard();

  const std::shared_ptr<ScopeCell>& cell() const { return cell_; }
  uint64_t count() const { return cell_ ? cell_->count.load() : 0; }

 private:
  std::shared_ptr<ScopeCell> cell_;
  uint64_t manager_id_;
};

// Hides the thread's registrations while it lives: bookkeeping probes that
// are no part of the watched statement's work count into no cell.
class ThreadScopePause {
 public:
  ThreadScopePause();
  ~ThreadScopePause();
  ThreadScopePause(const ThreadScopePause&) = delete;
  ThreadScopePause& operator=(const ThreadScopePause&) = delete;

 private:
  std::vector<std::pair<std::shared_ptr<ScopeCell>, uint64_t>> hidden_;
};

ScopeCellGuard register_thread_scope(uint64_t manager_id);
void unregister_thread_scope(const std::shared_ptr<ScopeCell>& cell, uint64_t manager_id);
std::vector<std::shared_ptr<ScopeCell>> thread_scope_cells(uint64_t manager_id);

}  // namespace dz::txn
