// The passes that bring the memory tables and the key stores back in line
// when an engine opens: what an interrupted operation (or a crash) left
// behind is removed, but only on positive evidence. Each repair commits on
// its own; a failing pass fails the open, and the next open runs every pass
// again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "core/database.hpp"
#include "mem/error/memory_error.hpp"
#include "sql/connection/connection.hpp"

namespace dz::mem {

class MemoryEngine;

// Erases every live region key slot that no encrypted region binds at its
// generation. A missing region key store is absence only while no encrypted
// row names a slot. Takes the engine lock itself.
Result<void, MemoryError> verify_region_key_bindings(const std::shared_ptr<core::DatabaseHandle>& db);

// Reconciles the atom key store with the encrypted atom tables and the
// sealed ANN segments. Takes the engine lock and the memory write lock.
Result<void, MemoryError> open_atom_key_store(MemoryEngine& engine);

// Deletes the idempotency records whose atoms exist in none of their
// region's atom tables. Runs under the engine lock and the memory write
// lock, so that no other engine's re-embedding moves rows between its
// queries.
Result<void, MemoryError> run_idempotency_pass(MemoryEngine& engine);
// The deletion of the stale records found: (region id, stale atom ids).
Result<void, MemoryError> cleanup_idempotency_at_open(
    sql::Connection& conn, std::span<const std::pair<int64_t, std::vector<int64_t>>> stale);

// Removes similarity policies whose source atom is gone, similarity edges
// whose destination is gone, and the `similar_to` edges they name. Takes
// the engine lock and the memory write lock.
Result<void, MemoryError> check_similarity_at_open(MemoryEngine& engine);
Result<void, MemoryError> repair_similarity_edges(sql::Connection& conn,
                                                  std::span<const std::pair<int64_t, int64_t>> dangling,
                                                  const std::unordered_set<int64_t>& orphan_sources);

// The ids of `ids` that have a row of the region in one of `tables`, looked
// up in chunks of at most 256.
Result<std::unordered_set<int64_t>, MemoryError> find_existing_atom_ids(sql::Connection& conn,
                                                                        std::span<const std::string> tables,
                                                                        int64_t region_id,
                                                                        std::span<const int64_t> ids);

// Deletes `ids` from the encrypted atom table, and the idempotency records,
// policies, similarity edges and edges of `dependants`, in one transaction
// that also runs `records` (statements without parameters).
Result<void, MemoryError> cleanup_orphan_rows(sql::Connection& conn, std::string_view table,
                                              std::span<const int64_t> ids, std::span<const int64_t> dependants,
                                              std::span<const std::string> records);

// Ids as the body of an SQL IN list: "1, 2, 3". The ids always come from
// the engine's own reads.
std::string id_list(std::span<const int64_t> ids);

// Tests only: runs inside the idempotency pass with both locks held.
void set_idempotency_pass_hook(std::function<void()> hook);

}  // namespace dz::mem
