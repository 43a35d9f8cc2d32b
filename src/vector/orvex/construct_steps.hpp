// The stages of index construction below the pipeline itself: per-cell local
// graphs, medoids, cross-cell target ranking and links, the random overlay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "vector/orvex/error.hpp"
#include "vector/orvex/graph.hpp"
#include "vector/orvex/params.hpp"
#include "vector/orvex/partition.hpp"
#include "vector/orvex/point.hpp"
#include "vector/orvex/quantize.hpp"

namespace dz {
class CancelFlag;
class ThreadPool;
}

namespace dz::orvex {

using LocalEdge = std::pair<uint32_t, uint32_t>;

// Mean of the members: f64 sums in member order times 1.0 / count, to f32.
std::vector<float> cell_centroid(const PointStore& store, std::span<const uint32_t> members);

// One cell's local graph: complete for small cells, else two insertion
// passes of beam search with robust pruning, seeded by the cell index. A pool
// spreads the passes' searches over its threads; the graph is the same.
// The passes look at `cancel` every few hundred points and stop once it is
// set, leaving an unfinished graph that the caller must throw away.
std::vector<LocalEdge> build_cell_graph(uint64_t cell, std::span<const uint32_t> members, const PointStore& store,
                                        const AnnBuildParams& params, ThreadPool* pool = nullptr,
                                        const CancelFlag* cancel = nullptr);
// Cosine cell graphs rule candidates out by single-precision estimates with
// a proven error bound before any exact distance is computed; the graph is
// the same either way. On unless a test turns it off to compare.
void set_cosine_screening_for_testing(bool on);
bool cosine_screening_enabled();
// How a pass on a pool inserts its stretches of points: by the way that was
// cheaper per point when last timed (the default), or, for tests that check the
// graph does not depend on the choice, always one by one, always in
// batches, or the two in turn.
enum class InsertionWays : uint8_t { Timed, OneByOne, Batched, Alternating };
void set_insertion_ways_for_testing(InsertionWays ways);
// Makes the n-th search of cell construction from now on (counted over every
// thread) throw std::bad_alloc partway, as running out of memory would; 0
// turns this off. For tests that check a failed build leaves nothing behind
// that changes the next one.
void fail_search_for_testing(uint64_t n);
// Every cell's graph on the pool, one result slot per cell.
std::vector<std::vector<LocalEdge>> build_local_graphs(std::span<const PartitionCell> cells, const PointStore& store,
                                                       const AnnBuildParams& params, ThreadPool& pool,
                                                       const CancelFlag* cancel = nullptr);
// Computes the local graphs and appends their edges in cell order;
// Interrupted when `cancel` was set meanwhile.
OrvexResult<void> add_local_graphs(std::span<const PartitionCell> cells, const PointStore& store,
                                   const AnnBuildParams& params, GraphBuilder& builder, ThreadPool& pool,
                                   const CancelFlag* cancel = nullptr);

std::vector<uint32_t> cell_medoids(const PointStore& store, std::span<const PartitionCell> cells, uint8_t metric);
std::vector<uint32_t> scan_only_medoids(std::span<const PartitionCell> cells);
uint32_t compute_global_medoid(const PointStore& store, uint8_t metric);
OrvexResult<void> link_medoid_chain(std::span<const uint32_t> medoids, GraphBuilder& builder);

// Random overlay: about m_random links per point to uniformly drawn points.
void add_random_overlay(size_t n, uint64_t m_random, uint64_t seed, GraphBuilder& builder);

struct CrossCellTargetTable {
  std::vector<uint32_t> targets;  // rows of `width` cell indices, nearest first
  size_t width = 0;
};
OrvexResult<CrossCellTargetTable> rank_cross_cell_targets(std::span<const uint32_t> medoids, const Sq8Codes& sq8,
                                                          const AnnBuildParams& params, uint64_t rerank_limit,
                                                          ThreadPool& pool);

// Appends every point's cross-cell links in point order.
OrvexResult<void> build_cross_cell_links(const PointStore& store, const Partition& partition,
                                         std::span<const uint32_t> medoids, const CsrGraph& snapshot,
                                         const Sq8Codes& sq8, std::span<const uint32_t> point_cell,
                                         const AnnBuildParams& params, GraphBuilder& builder, ThreadPool& pool);

}  // namespace dz::orvex
