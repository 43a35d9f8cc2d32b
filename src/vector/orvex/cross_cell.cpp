// Cross-cell links: target cells ranked by medoid codes, then per point a
// greedy choice among nearby points of the targets that favours attribute
// tuples its earlier links have not covered yet.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <queue>
#include <unordered_set>

#include "base/chacha.hpp"
#include "base/thread_pool.hpp"
#include "vector/orvex/construct_steps.hpp"
#include "vector/orvex/distance.hpp"
#include "vector/orvex/parallel.hpp"

namespace dz::orvex {

namespace {

constexpr uint64_t kCrossTag = 0x43524F5353545241ull;  // "CROSSTRA"

using KeyedCell = std::pair<uint32_t, uint32_t>;  // (distance key, cell)

// Row c of the target table; false when the scratch list cannot be allocated.
bool rank_cell(size_t c, std::span<const uint32_t> medoids, const Sq8Codes& sq8, size_t t, size_t r, bool exact,
               uint64_t seed, std::span<uint32_t> row) {
  const size_t m = medoids.size();
  std::vector<KeyedCell> scratch;
  try {
    scratch.reserve(r);
  } catch (const std::bad_alloc&) {
    return false;
  }
  auto add = [&](size_t l) { scratch.emplace_back(order_key(sq8.code_distance(medoids[c], medoids[l])), l); };
  if (exact) {
    for (size_t l = 0; l < m; ++l) {
      if (l != c) add(l);
    }
  } else {
    const uint64_t j = m - 1;
    const uint64_t mix = (static_cast<uint64_t>(c) << 32) ^ kCrossTag;
    for (uint64_t i = 0; i < r; ++i) {
      uint64_t lo = static_cast<uint64_t>(static_cast<unsigned __int128>(i) * j / r);
      uint64_t hi = static_cast<uint64_t>(static_cast<unsigned __int128>(i + 1) * j / r);
      uint64_t h = splitmix64((i ^ mix) + seed);
      uint64_t l = lo + h % (hi - lo);
      if (l >= c) ++l;
      add(l);
    }
  }
  std::partial_sort(scratch.begin(), scratch.begin() + t, scratch.end());
  for (size_t k = 0; k < t; ++k) row[k] = scratch[k].second;
  return true;
}

struct CrossCellContext {
  std::span<const uint32_t> point_cell;
  const PointStore* store;
  uint64_t per_target_quota;
  const CrossCellTargetTable* table;
  std::span<const PartitionCell> cells;
  uint64_t cell_search_width;
  const Sq8Codes* sq8;
  const CsrGraph* snapshot;
  std::span<const uint32_t> medoids;
  const AnnBuildParams* params;
  uint64_t rerank_limit;
  const std::vector<std::vector<uint64_t>>* subsets;
};

using IdKey = std::pair<uint32_t, uint32_t>;  // (id, order key)

// Best-first search inside cell t on the local snapshot, scored by SQ8 code
// distance from p; at most `width` results.
std::vector<IdKey> search_cell_sq8(const CrossCellContext& ctx, uint32_t p, size_t t) {
  const size_t w = ctx.cell_search_width;
  using KI = std::pair<uint32_t, uint32_t>;  // (key, id)
  std::priority_queue<KI, std::vector<KI>, std::greater<KI>> queue;
  std::priority_queue<KI> results;
  std::unordered_set<uint32_t> visited;
  uint32_t e = ctx.medoids[t];
  visited.insert(e);
  KI first{order_key(ctx.sq8->code_distance(p, e)), e};
  queue.push(first);
  results.push(first);
  while (!queue.empty()) {
    auto [k, x] = queue.top();
    queue.pop();
    if (results.size() >= w && k > results.top().first) break;
    for (uint32_t y : ctx.snapshot->row(x)) {
      if (!visited.insert(y).second) continue;
      KI ey{order_key(ctx.sq8->code_distance(p, y)), y};
      bool was_full = results.size() >= w;
      queue.push(ey);
      results.push(ey);
      if (was_full) results.pop();
    }
  }
  std::vector<IdKey> out;
  out.reserve(results.size());
  while (!results.empty()) {
    out.emplace_back(results.top().second, results.top().first);
    results.pop();
  }
  return out;
}

using ProjectionKey = std::vector<std::pair<uint64_t, uint32_t>>;
struct ProjectionHash {
  size_t operator()(const ProjectionKey& k) const {
    uint64_t h = 0xCBF29CE484222325ull;
    for (auto [a, v] : k) h = (h ^ (a * 0x9E3779B97F4A7C15ull) ^ v) * 0x100000001B3ull;
    return static_cast<size_t>(h);
  }
};

ProjectionKey projection_key(const CrossCellContext& ctx, uint32_t q, const std::vector<uint64_t>& subset) {
  ProjectionKey k;
  k.reserve(subset.size());
  for (uint64_t a : subset) k.emplace_back(a, ctx.store->attributes()[a][q]);
  return k;
}

OrvexResult<std::vector<uint32_t>> select_cross_cell_links(const CrossCellContext& ctx, uint32_t p) {
  const size_t width = ctx.table->width;
  const uint32_t c = ctx.point_cell[p];
  std::span<const uint32_t> row(ctx.table->targets.data() + static_cast<size_t>(c) * width, width);
  unsigned __int128 cap128 = static_cast<unsigned __int128>(width) * ctx.per_target_quota;
  if (cap128 > SIZE_MAX) {
    return fail(OrvexError::overflow("cross-cell candidate capacity overflowed for point " + std::to_string(p)));
  }
  const size_t capacity = static_cast<size_t>(cap128);
  std::vector<uint32_t> candidates;
  try {
    candidates.reserve(capacity);
  } catch (const std::bad_alloc& e) {
    return fail(OrvexError::overflow("cannot allocate " + std::to_string(capacity) + " cross-cell candidates for point " +
                                     std::to_string(p) + ": " + e.what()));
  }
  const uint64_t doubled = ctx.cell_search_width > UINT64_MAX / 2 ? UINT64_MAX : 2 * ctx.cell_search_width;
  auto by_key = [](const IdKey& a, const IdKey& b) { return a.second < b.second; };
  for (uint32_t t : row) {
    const auto& members = ctx.cells[t].members;
    const size_t s = members.size();
    std::vector<IdKey> scored;
    if (s <= doubled) {
      try {
        scored.reserve(s);
      } catch (const std::bad_alloc& e) {
        return fail(OrvexError::overflow("cannot allocate " + std::to_string(s) + " SQ8 cross-cell scores for point " +
                                         std::to_string(p) + ": " + e.what()));
      }
      for (uint32_t m : members) scored.emplace_back(m, order_key(ctx.sq8->code_distance(p, m)));
    } else {
      scored = search_cell_sq8(ctx, p, t);
    }
    // Equal keys fall back to ascending id, a fixed choice the order leaves open.
    std::sort(scored.begin(), scored.end(),
              [&](const IdKey& a, const IdKey& b) { return by_key(a, b) || (a.second == b.second && a.first < b.first); });
    const size_t take = std::min<uint64_t>(ctx.per_target_quota, scored.size());
    for (size_t i = 0; i < take; ++i) candidates.push_back(scored[i].first);
  }
  std::vector<uint32_t> result;
  if (candidates.empty()) return result;
  std::vector<std::pair<uint32_t, float>> rerank;
  try {
    rerank.reserve(candidates.size());
  } catch (const std::bad_alloc& e) {
    return fail(OrvexError::overflow("cannot allocate " + std::to_string(candidates.size()) +
                                     " exact cross-cell rerank scores for point " + std::to_string(p) + ": " + e.what()));
  }
  auto vp = ctx.store->vector(p);
  const uint8_t metric = ctx.params->metric;
  for (uint32_t q : candidates) {
    auto vq = ctx.store->vector(q);
    rerank.emplace_back(q, metric == kMetricL2 ? l2_squared_distance(vp, vq) : cosine_distance(vp, vq));
  }
  std::stable_sort(rerank.begin(), rerank.end(),
                   [](const auto& a, const auto& b) { return total_less(a.second, b.second); });
  const size_t considered = std::min<uint64_t>(ctx.rerank_limit, rerank.size());
  const size_t k = std::min<uint64_t>(ctx.params->m_greedy, considered);
  if (k == 0) return result;
  result.reserve(k);
  std::vector<uint8_t> available(considered, 1);
  std::unordered_set<ProjectionKey, ProjectionHash> covered;
  const float alpha = ctx.params->alpha;
  const auto& subsets = *ctx.subsets;
  for (size_t pick = 0; pick < k; ++pick) {
    float best_score = -INFINITY;
    std::optional<size_t> best;
    for (size_t i = 0; i < considered; ++i) {
      if (!available[i]) continue;
      auto [q, d] = rerank[i];
      uint64_t gain = 0;
      for (const auto& sub : subsets) {
        if (!covered.contains(projection_key(ctx, q, sub))) ++gain;
      }
      float score = (alpha == 0.0f || d == 0.0f)
                        ? static_cast<float>(gain)
                        : (static_cast<float>(gain) + 0.001f) / std::pow(d, alpha);
      if (score > best_score) {
        best_score = score;
        best = i;
      }
    }
    if (!best) break;
    uint32_t q = rerank[*best].first;
    result.push_back(q);
    available[*best] = 0;
    for (const auto& sub : subsets) covered.insert(projection_key(ctx, q, sub));
  }
  return result;
}

}  // namespace

OrvexResult<CrossCellTargetTable> rank_cross_cell_targets(std::span<const uint32_t> medoids, const Sq8Codes& sq8,
                                                          const AnnBuildParams& params, uint64_t rerank_limit,
                                                          ThreadPool& pool) {
  const size_t m = medoids.size();
  const size_t t = std::min<uint64_t>({std::max<uint64_t>(params.m_greedy, 4), m - 1, rerank_limit});
  const bool exact = params.cross_cell_exact_ranking_limit != 0 && m <= params.cross_cell_exact_ranking_limit;
  const size_t r = exact ? m - 1 : std::min<uint64_t>(std::max<uint64_t>(4 * t, rerank_limit), m - 1);
  if (t != 0 && m > SIZE_MAX / t) return fail(OrvexError::overflow("cross-cell target table length overflowed usize"));
  CrossCellTargetTable table;
  table.width = t;
  try {
    table.targets.assign(m * t, 0);
  } catch (const std::bad_alloc& e) {
    return fail(OrvexError::overflow("cannot allocate " + std::to_string(m * t) + " cross-cell target identifiers: " +
                                     e.what()));
  }
  std::atomic<bool> scratch_failed{false};
  run_indexed(pool, m, [&](size_t c) {
    std::span<uint32_t> row(table.targets.data() + c * t, t);
    if (!rank_cell(c, medoids, sq8, t, r, exact, params.seed, row)) scratch_failed.store(true);
  });
  if (scratch_failed.load()) {
    return fail(OrvexError::overflow("cannot allocate a " + std::to_string(r) + "-cell cross-ranking scratch buffer"));
  }
  return table;
}

OrvexResult<void> build_cross_cell_links(const PointStore& store, const Partition& partition,
                                         std::span<const uint32_t> medoids, const CsrGraph& snapshot,
                                         const Sq8Codes& sq8, std::span<const uint32_t> point_cell,
                                         const AnnBuildParams& params, GraphBuilder& builder, ThreadPool& pool) {
  if (params.m_greedy == 0 || partition.cells.size() < 2) return {};
  const uint64_t a = partition.attribute_count;
  const uint64_t k = std::min(params.covering_strength, a);
  if (covering_bound_exceeded(a, k)) return fail(covering_bound_error(a, params.covering_strength));
  auto subsets = DZ_TRY(covering_subsets(a, k, binomial_capped(a, k)));
  const size_t n = store.count();
  const uint64_t b = std::min<uint64_t>(n, params.beam_width);
  CrossCellTargetTable table = DZ_TRY(rank_cross_cell_targets(medoids, sq8, params, b, pool));
  const uint64_t quota = (b + table.width - 1) / table.width;
  const uint64_t width = std::min(b, std::max(params.m_local, quota));
  CrossCellContext ctx{point_cell, &store, quota, &table, partition.cells, width, &sq8, &snapshot, medoids, &params,
                       b, &subsets};

  // Points in parallel; each result in its own slot, merged in point order.
  // A failing point stores its error (first come, without waiting) and stops
  // the others.
  std::vector<std::vector<uint32_t>> links(n);
  std::atomic<bool> stop{false};
  std::mutex slot_mutex;
  std::optional<OrvexError> slot;
  run_indexed(
      pool, n,
      [&](size_t p) {
        auto r = select_cross_cell_links(ctx, static_cast<uint32_t>(p));
        if (r) {
          links[p] = std::move(*r);
          return;
        }
        if (slot_mutex.try_lock()) {
          if (!slot) slot = std::move(r).error();
          slot_mutex.unlock();
        }
        stop.store(true);
      },
      [&](size_t) { return stop.load(std::memory_order_relaxed); });
  if (slot) return fail(std::move(*slot));
  for (size_t p = 0; p < n; ++p) {
    for (uint32_t q : links[p]) DZ_CHECK(builder.add_edge(static_cast<uint32_t>(p), q));
    std::vector<uint32_t>().swap(links[p]);
  }
  return {};
}

}  // namespace dz::orvex
