// One breadth-first level over the typed edges of `memory_edges`, from a
// frontier of atoms to the live atoms they reach, within a budget of edge
// rows inspected and atoms added shared by all levels of one walk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "core/database.hpp"
#include "json/json_value.hpp"
#include "mem/atoms/atom_records.hpp"
#include "mem/atoms/edge_kind.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/recall/recall_query.hpp"
#include "mem/error/memory_error.hpp"
#include "sql/connection/connection.hpp"
#include "sql/exec/execution_result.hpp"

namespace dz::mem {

inline constexpr uint64_t kEdgeRowLimit = 100000;

struct ExpansionBudget {
  uint64_t edges_inspected = 0;
  uint64_t edge_limit = kEdgeRowLimit;
  uint64_t atoms_added = 0;
  uint64_t atom_limit = 0;
};

// What expansion needs of the region; `db` is set for an encrypted region
// (its atom key store decides liveness), null for a plaintext one.
struct ExpansionRegion {
  std::string atom_table;
  int64_t region_id = 0;
  core::DatabaseHandle* db = nullptr;
};

// The ids of the rows whose atom is live (with key_slot, key_gen in cells 1
// and 2 in an encrypted region), in row order.
Result<std::vector<int64_t>, MemoryError> live_ids_from_rows(const ExpansionRegion& region,
                                                             std::span<const sql::Row> rows, const CancelFlag& cancel);

// The new live atoms one edge away from a live frontier atom, ascending,
// skipping visited ones; `kinds` empty means every kind. Updates the budget:
// "graph edge inspection" and "graph expansion" work limits.
Result<std::vector<int64_t>, MemoryError> expand_graph(sql::Connection& conn, const ExpansionRegion& region,
                                                       std::span<const int64_t> frontier,
                                                       const absl::flat_hash_set<int64_t>& visited,
                                                       std::span<const EdgeKind> kinds, ExpansionBudget& budget,
                                                       const CancelFlag& cancel);

// Atoms reached from the seeds, breadth first up to `expansion.depth`
// levels, each with the level at which it was first reached, in the order
// reached. Seeds are never added (live or not), and an expired seed is not
// expanded from. Work limits are errors, never truncation.
Result<std::vector<std::pair<int64_t, uint64_t>>, MemoryError> graph_expand_hits(sql::Connection& conn,
                                                                                 const ExpansionRegion& region,
                                                                                 std::span<const int64_t> seeds,
                                                                                 const GraphExpansion& expansion,
                                                                                 const CancelFlag& cancel);

// The expanded hits of a recall whose ranked hits are `seeds` (in rank
// order): the reached atoms that pass the request's kinds and payload
// filter, with their graph depth and no relevance or distance, by depth
// then id. Plaintext regions read under a region pin, encrypted ones under
// the engine lock. Requires: engine lock not held.
Result<std::vector<AtomHit>, MemoryError> expanded_hits(MemoryEngine& engine, const std::string& name,
                                                        const RegionHandle& region, std::span<const std::string> kinds,
                                                        const std::optional<json::JsonValue>& payload_filter,
                                                        std::span<const int64_t> seeds,
                                                        const GraphExpansion& expansion, const CancelFlag& cancel);

}  // namespace dz::mem
