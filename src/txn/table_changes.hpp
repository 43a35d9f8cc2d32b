// Which tables the commits of a transaction manager changed, so that a
// reader that learned something of a table at one commit can tell, without
// opening a snapshot, that later commits left the table as it was. A commit
// notes the tables whose tree it changed (root or depth moved from what the
// transaction opened) before it publishes its generation; a commit that
// created, dropped or renamed a table forgets everything before it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace dz::txn {

class TxnManager;

// A generation at which the table `name` already held what it holds at
// `generation`, when `generation` is the manager's newest commit: the last
// commit that changed the table, or the first one noted when none did.
// None for an older generation.
std::optional<uint64_t> unchanged_since(const TxnManager& manager, std::string_view name, uint64_t generation);

// Notes the commit that will publish `generation` (the writer's, before it
// publishes): the tables it changed, or that it created, dropped or renamed
// one. A commit that then fails leaves its note, which only makes answers
// later than they could be. Requires: the writer role held.
void note_table_changes(const TxnManager& manager, uint64_t generation, const std::vector<std::string_view>& changed,
                        bool catalog_changed);

// Drops what was noted for a manager that closes.
void forget_table_changes(const TxnManager& manager);

}  // namespace dz::txn
