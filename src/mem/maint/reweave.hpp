// Re-weaving a region's similarity edges after a re-embed: every policy of
// the region whose source atom is still live has its recorded `similar_to`
// edges recomputed from the new vectors (its stored neighbour count,
// distance ceiling and kinds); a policy whose source is gone is deleted with
// the edges it recorded. Policies are read 256 at a time and each commits
// on its own, so a failure keeps the finished ones and a rerun is safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/error/memory_error.hpp"

namespace dz::mem {

inline constexpr size_t kReweavePageRows = 256;

struct ReweaveCounts {
  uint64_t rewoven = 0;  // edges written and recorded for live sources
  uint64_t cleared = 0;  // recorded edges given up
  bool operator==(const ReweaveCounts&) const = default;
};

// `name` is the lowercase name the caller resolved; a repair-phase mark is
// accepted. Requires: engine lock (through `guard`) and memory write lock
// held.
Result<ReweaveCounts, MemoryError> reweave_similarity_edges(MemoryEngine& engine, std::string_view name,
                                                            const CancelFlag& cancel, EngineLockGuard& guard);

}  // namespace dz::mem
