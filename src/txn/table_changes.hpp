// Which tables the commits of a transaction manager changed, so that a
// reader that learned something of a table at one commit can tell, without
// opening a snapshot, that later commits left the table as it was. A commit
// notes the tables whose tree it changed (root or depth moved from what the
// transaction opened) before it publishes its generation; a commit that
// created, dropped or renamed a table forgets everything before it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace dz::txn {

class TxnManager;
struct ManagerTableNotes;

// What a reader keeps to ask about one table of one manager again and again:
// the table's own note, read without a lock or a lookup by name. Empty until
// its first use; it follows the manager's notes when they start afresh.
class TableChangeWatch {
 private:
  friend std::optional<uint64_t> unchanged_since(const TxnManager&, TableChangeWatch&, std::string_view, uint64_t);
  std::shared_ptr<const ManagerTableNotes> notes_;
  std::shared_ptr<const std::atomic<uint64_t>> changed_at_;
  uint64_t manager_id_ = 0;
  uint64_t epoch_ = 0;
};

// A generation at which the table `name` already held what it holds at
// `generation`, when `generation` is the manager's newest commit: the last
// commit that changed the table, or the first one noted when none did.
// None for an older generation.
std::optional<uint64_t> unchanged_since(const TxnManager& manager, std::string_view name, uint64_t generation);

// The same answer through `watch`, which after its first use reads the
// table's note with no lock taken. Requires: `name` the same on every call
// with one watch; the watch not used by two threads at once.
std::optional<uint64_t> unchanged_since(const TxnManager& manager, TableChangeWatch& watch, std::string_view name,
                                        uint64_t generation);

// Notes the commit that will publish `generation` (the writer's, before it
// publishes): the tables it changed, or that it created, dropped or renamed
// one. A commit that then fails leaves its note, which only makes answers
// later than they could be. Requires: the writer role held.
void note_table_changes(const TxnManager& manager, uint64_t generation, const std::vector<std::string_view>& changed,
                        bool catalog_changed);

// Drops what was noted for a manager that closes.
void forget_table_changes(const TxnManager& manager);

}  // namespace dz::txn
