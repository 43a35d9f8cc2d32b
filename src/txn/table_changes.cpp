#include "txn/table_changes.hpp"

#include <map>
#include <mutex>
#include <string>

#include "txn/manager.hpp"

namespace dz::txn {
namespace {

// Tables remembered per manager at most; past it the notes start afresh.
constexpr size_t kMaxTables = 4096;

struct Changes {
  uint64_t floor = 0;  // tables missing from `changed_at` are unchanged since
  std::map<std::string, uint64_t, std::less<>> changed_at;
};

// By manager id, which no other manager of the process shares.
std::mutex g_mu;
std::map<uint64_t, Changes>& registry() {
  static std::map<uint64_t, Changes> by_manager;
  return by_manager;
}

}  // namespace

std::optional<uint64_t> unchanged_since(const TxnManager& manager, std::string_view name, uint64_t generation) {
  std::optional<uint64_t> since;
  {
    std::lock_guard lock(g_mu);
    const auto m = registry().find(manager.id());
    // No commit noted yet: the manager's first generation holds every table.
    if (m == registry().end()) {
      since = 0;
    } else {
      const auto it = m->second.changed_at.find(name);
      since = it == m->second.changed_at.end() ? m->second.floor : std::max(it->second, m->second.floor);
    }
  }
  // Read after the notes: every commit up to `generation` noted its changes
  // before publishing it.
  if (manager.generation() != generation) return std::nullopt;
  return since;
}

void note_table_changes(const TxnManager& manager, uint64_t generation, const std::vector<std::string_view>& changed,
                        bool catalog_changed) {
  std::lock_guard lock(g_mu);
  Changes& c = registry()[manager.id()];
  if (catalog_changed || c.changed_at.size() + changed.size() > kMaxTables) {
    c.changed_at.clear();
    c.floor = generation;
    return;
  }
  for (std::string_view name : changed) c.changed_at.insert_or_assign(std::string(name), generation);
}

void forget_table_changes(const TxnManager& manager) {
  std::lock_guard lock(g_mu);
  registry().erase(manager.id());
}

}  // namespace dz::txn
