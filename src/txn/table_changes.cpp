#include "txn/table_changes.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "txn/manager.hpp"

namespace dz::txn {

// One manager's notes. Each table's note is a cell of its own that a watch
// holds, so that a reader reads it without the lock; the lock guards only
// the cells by name.
struct ManagerTableNotes {
  std::atomic<uint64_t> floor{0};  // tables are unchanged since at least this
  // Moved when the cells by name start afresh: a watch holding a cell of
  // before no longer sees the notes made into a new cell of its table.
  std::atomic<uint64_t> epoch{0};
  std::map<std::string, std::shared_ptr<std::atomic<uint64_t>>, std::less<>> changed_at;  // guarded by g_mu
};

namespace {

// Tables remembered per manager at most; past it the notes start afresh.
constexpr size_t kMaxTables = 4096;

// By manager id, which no other manager of the process shares.
std::mutex g_mu;
std::map<uint64_t, std::shared_ptr<ManagerTableNotes>>& registry() {
  static std::map<uint64_t, std::shared_ptr<ManagerTableNotes>> by_manager;
  return by_manager;
}

// Requires: g_mu held.
const std::shared_ptr<ManagerTableNotes>& notes_of(uint64_t manager_id) {
  std::shared_ptr<ManagerTableNotes>& notes = registry()[manager_id];
  if (!notes) notes = std::make_shared<ManagerTableNotes>();
  return notes;
}

// Requires: g_mu held.
const std::shared_ptr<std::atomic<uint64_t>>& cell_of(ManagerTableNotes& notes, std::string_view name) {
  auto it = notes.changed_at.find(name);
  if (it == notes.changed_at.end()) {
    it = notes.changed_at.emplace(std::string(name), std::make_shared<std::atomic<uint64_t>>(0)).first;
  }
  return it->second;
}

}  // namespace

std::optional<uint64_t> unchanged_since(const TxnManager& manager, std::string_view name, uint64_t generation) {
  TableChangeWatch watch;
  return unchanged_since(manager, watch, name, generation);
}

std::optional<uint64_t> unchanged_since(const TxnManager& manager, TableChangeWatch& watch, std::string_view name,
                                        uint64_t generation) {
  // The epoch is read before the cell: notes that start afresh set the
  // floor and then move the epoch, so a cell read under an epoch still
  // current misses no note that the floor does not cover.
  if (watch.manager_id_ != manager.id() || !watch.notes_ || watch.notes_->epoch.load() != watch.epoch_) {
    std::lock_guard lock(g_mu);
    const std::shared_ptr<ManagerTableNotes>& notes = notes_of(manager.id());
    watch.changed_at_ = cell_of(*notes, name);
    watch.epoch_ = notes->epoch.load();
    watch.notes_ = notes;
    watch.manager_id_ = manager.id();
  }
  const uint64_t since = std::max(watch.changed_at_->load(), watch.notes_->floor.load());
  // Read after the notes: every commit up to `generation` noted its changes
  // before publishing it.
  if (manager.generation() != generation) return std::nullopt;
  return since;
}

void note_table_changes(const TxnManager& manager, uint64_t generation, const std::vector<std::string_view>& changed,
                        bool catalog_changed) {
  std::lock_guard lock(g_mu);
  ManagerTableNotes& notes = *notes_of(manager.id());
  // A table is answered the later of its cell and the floor, so a raised
  // floor answers for every table at once.
  if (catalog_changed) {
    notes.floor.store(generation);
    return;
  }
  if (notes.changed_at.size() + changed.size() > kMaxTables) {
    notes.floor.store(generation);
    notes.changed_at.clear();
    notes.epoch.fetch_add(1);
    return;
  }
  for (std::string_view name : changed) cell_of(notes, name)->store(generation);
}

void forget_table_changes(const TxnManager& manager) {
  std::lock_guard lock(g_mu);
  registry().erase(manager.id());
}

}  // namespace dz::txn
