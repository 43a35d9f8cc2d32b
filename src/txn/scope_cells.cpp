#include "txn/scope_cells.hpp"

#include <utility>

namespace dz::txn {

namespace {

struct ScopeList {
  std::vector<std::pair<std::shared_ptr<ScopeCell>, uint64_t>> entries;
  bool alive = true;
  ~ScopeList() { alive = false; }
};

// Destroyed at thread exit; `alive` tells late unregistrations to skip.
thread_local ScopeList t_scopes;

}  // namespace

ScopeCellGuard::~ScopeCellGuard() {
  if (cell_) unregister_thread_scope(cell_, manager_id_);
}

ThreadScopePause::ThreadScopePause() {
  if (t_scopes.alive) hidden_.swap(t_scopes.entries);
}

ThreadScopePause::~ThreadScopePause() {
  if (!t_scopes.alive) return;
  // Registrations made while paused stay, after the hidden ones.
  for (auto& e : t_scopes.entries) hidden_.push_back(std::move(e));
  t_scopes.entries = std::move(hidden_);
}

ScopeCellGuard register_thread_scope(uint64_t manager_id) {
  auto cell = std::make_shared<ScopeCell>();
  t_scopes.entries.emplace_back(cell, manager_id);
  return ScopeCellGuard(std::move(cell), manager_id);
}

void unregister_thread_scope(const std::shared_ptr<ScopeCell>& cell, uint64_t manager_id) {
  if (!t_scopes.alive) return;
  auto& v = t_scopes.entries;
  for (size_t i = v.size(); i-- > 0;) {
    if (v[i].first == cell && v[i].second == manager_id) {
      v.erase(v.begin() + static_cast<ptrdiff_t>(i));
      return;
    }
  }
}

std::vector<std::shared_ptr<ScopeCell>> thread_scope_cells(uint64_t manager_id) {
  std::vector<std::shared_ptr<ScopeCell>> out;
  for (const auto& [cell, id] : t_scopes.entries) {
    if (id == manager_id) out.push_back(cell);
  }
  return out;
}

}  // namespace dz::txn
