// Similarity policies: how one source atom's `similar_to` links were
// derived (at most `neighbors` links, a distance ceiling, a kind filter),
// with each derived link recorded in `memory_similarity_edges`. A
// recomputation replaces exactly the recorded links; a `similar_to` edge
// without a record was made by hand and is never touched.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "json/json_value.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/error/memory_error.hpp"

namespace dz::mem {

struct SimilarityLink {
  int64_t dst = 0;
  float weight = 1.0f;  // finite
  std::optional<json::JsonValue> evidence;
};

struct RecomputeOutcome {
  uint64_t links_added = 0;
  uint64_t links_dropped = 0;  // recorded before, not requested now
  bool operator==(const RecomputeOutcome&) const = default;
};

// Replaces the source's recorded links by `links` (written in ascending
// destination order). Checks every link before any statement, then the
// region (a repair-phase mark passes with `allow_reembedding`) and the
// liveness of the source and every destination.
// Requires: the caller's transaction open on `conn`, the memory write lock
// held; the caller commits or rolls back.
Result<RecomputeOutcome, MemoryError> recompute_similar_to(MemoryEngine& engine, sql::Connection& conn,
                                                           std::string_view name, const RegionHandle& region,
                                                           int64_t src, std::span<const SimilarityLink> links,
                                                           const CancelFlag& cancel, bool allow_reembedding);

// One transaction: the recomputation, the policy row (replacing an earlier
// one) and the source's new importance in `score`. A failure rolls back.
// Requires: no transaction open on `conn`, the memory write lock held.
Result<RecomputeOutcome, MemoryError> upsert_similarity_policy(MemoryEngine& engine, sql::Connection& conn,
                                                               std::string_view name, const RegionHandle& region,
                                                               int64_t src, std::span<const SimilarityLink> links,
                                                               const CancelFlag& cancel,
                                                               std::span<const std::string> kinds, uint64_t neighbors,
                                                               float max_distance, float importance);

// The kind filter as stored: a JSON array of strings, "[]" when empty.
std::string kind_filter_json(std::span<const std::string> kinds);

}  // namespace dz::mem
