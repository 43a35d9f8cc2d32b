// Evolving an atom: link it by `similar_to` edges to its nearest neighbours
// (found by its own stored embedding), store a new importance computed from
// how often it was recalled and how old it is, and record the similarity
// policy so that the links can be derived again after a re-embed. Links it
// derived earlier are replaced; hand-made `similar_to` edges stay.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/error/memory_error.hpp"

namespace dz::mem {

struct EvolveOutcome {
  uint64_t links_added = 0;
  float importance = 0;
};

// (ln(1 + accesses) + 1) halved every 30 days of age, in f32.
float evolve_importance(int64_t access_count, int64_t created_at, int64_t now);

// Requires: neither the engine lock nor the memory write lock held.
Result<EvolveOutcome, MemoryError> evolve(MemoryEngine& engine, std::string_view region, int64_t atom_id,
                                          uint64_t neighbors, float max_distance);

}  // namespace dz::mem
