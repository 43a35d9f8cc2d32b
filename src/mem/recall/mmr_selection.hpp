// Maximal-marginal-relevance selection over a recall's ranked hits: one
// pick at a time, the hit most similar to the query and least similar to
// the hits already picked, by the cosine of their stored embeddings.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/error/memory_error.hpp"
#include "mem/recall/held_hits.hpp"

namespace dz::mem {

// Over the first min(len) components, in f64; 0 when either norm is 0.
double cosine_similarity(std::span<const float> a, std::span<const float> b);

// At most `m` of the candidate hits (in rank order), in selection order. A
// hit whose atom has no embedding any more (expired, forgotten) is dropped.
// Requires: engine lock not held; a cosine region.
Result<HeldHits, MemoryError> select_mmr(MemoryEngine& engine, const std::string& name, const RegionHandle& region,
                                         HeldHits candidates, float lambda, std::span<const float> query, uint64_t m,
                                         const CancelFlag& cancel);

}  // namespace dz::mem
