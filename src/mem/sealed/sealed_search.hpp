// Searching a region's sealed index for the window's hits: the index for
// the atoms it holds (kinds applied inside the search as a filter on the
// kind code), and an exact scan of the atoms added since it was made.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "core/database.hpp"
#include "mem/embed/embedding_metric.hpp"
#include "mem/engine/engine_shared.hpp"
#include "mem/error/memory_error.hpp"
#include "mem/sealed/sealed_ann_cache.hpp"
#include "mem/sealed/sealed_scan.hpp"
#include "mem/sealed/sealed_tail_memo.hpp"
#include "mem/sealed/sealed_window.hpp"
#include "sql/connection/connection.hpp"

namespace dz::mem {

// An atom the search found; no distance when it cannot be measured (a zero
// vector or a zero query under cosine).
struct SealedHit {
  int64_t id = 0;
  std::optional<float> distance;
};

// Measured hits by ascending distance (stable: equal distances keep their
// order, index hits before tail rows), then the unmeasured by ascending id.
void sort_sealed_hits(std::vector<SealedHit>& hits);

// The exact distance of the tail scan over the first min(|q|, |r|)
// components, in doubles: cosine 1 - dot / (|q| |r|) (none when a norm is
// zero), L2 the Euclidean distance, inner product -dot. Fails with "vector
// distance is outside the finite f32 range".
Result<std::optional<float>, MemoryError> sealed_exact_distance(std::span<const float> query,
                                                                std::span<const float> row, EmbeddingMetric metric);

// sealed_exact_distance of each row, in order: the first failure is the
// one returned. Rows of the query's width are summed eight at a time, each
// in the one-row order, so every distance has the same bits. Polls `cancel`
// per eight rows.
Result<std::vector<std::optional<float>>, MemoryError> sealed_exact_distances(std::span<const float> query,
                                                                              std::span<const SealedRow* const> rows,
                                                                              EmbeddingMetric metric,
                                                                              const CancelFlag& cancel);

// At most `window` hits in the window's order. `high_water` is the region's
// atom id high-water mark read when the window began. The live rows above
// the index (every kind, expired ones too) are left in `tail`, ascending by
// id; those earlier searches of the cache unsealed come from its memo.
// Requires: the holder's read lock held over `cache`.
Result<std::vector<SealedHit>, MemoryError> search_sealed_cache(const SealedRegionCache& cache,
                                                                const SealedWindowRequest& request, uint64_t window,
                                                                sql::Connection& conn, core::DatabaseHandle& db,
                                                                const RegionHandle& region, int64_t high_water,
                                                                SealedTail& tail,
                                                                const CancelFlag& cancel);

}  // namespace dz::mem
