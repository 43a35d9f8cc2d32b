// The diversified recall and its dry run: the request checks that come
// before the engine's recall pipeline, which then does the work.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "mem/atoms/atom_records.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/error/memory_error.hpp"
#include "mem/recall/recall_query.hpp"

namespace dz::mem::api {

// The most candidates an MMR recall considers.
inline constexpr uint64_t kMmrCandidateCeiling = 4096;

// `query.k` candidates (the fetch count), of which `mmr.k` are kept by
// maximal marginal relevance; hits charged as returned items.
// Requires: engine lock not held.
Result<std::vector<AtomHit>, MemoryError> recall_mmr(MemoryEngine& engine, std::string_view region,
                                                     RecallQuery query, MmrParams mmr);

// Checks what `recall_mmr` would refuse without embedding or reading atoms:
// the trade-off, the candidate count, the region's metric and sizes, and its
// attachment to this engine.
// Requires: engine lock not held.
Result<void, MemoryError> preflight_mmr(MemoryEngine& engine, std::string_view region, uint64_t k, uint64_t fetch_k,
                                        float lambda);

}  // namespace dz::mem::api
