// The nearest neighbours of a vector among a region's live atoms, ranked by
// semantic distance alone (the fusion weights 1, 0, 0, 0): what evolve and
// the re-weave link an atom to. Atoms that a live atom of the region
// supersedes are left out. A plaintext region asks the SQL engine for its
// ANN top-k; an encrypted region opens its live sealed rows page by page and
// keeps the exact top-k, with distances computed by the same SQL operators.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/error/memory_error.hpp"
#include "mem/maint/similarity_policy.hpp"

namespace dz::mem {

struct NeighborHit {
  int64_t id = 0;
  std::optional<float> distance;
};

// At most `k` hits, nearest first (ties by id). `kinds` empty: every kind.
// Requires (encrypted region): engine lock held.
Result<std::vector<NeighborHit>, MemoryError> nearest_neighbors(core::DatabaseHandle& db, sql::Connection& conn,
                                                                const RegionHandle& region,
                                                                std::span<const float> vector,
                                                                std::span<const std::string> kinds, uint64_t k,
                                                                const CancelFlag& cancel);

// The links of ranked hits: not the source, with a distance at most
// `max_distance` (NaN never passes), the first `neighbors` of them, weight
// 1 / (1 + max(d, 0)).
std::vector<SimilarityLink> select_similarity_neighbors(std::span<const NeighborHit> hits, int64_t src,
                                                        uint64_t neighbors, float max_distance);

}  // namespace dz::mem
