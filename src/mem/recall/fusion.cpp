#include "mem/recall/fusion.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace dz::mem {
namespace {

constexpr float kEpsilon = 1.1920929e-7f;       // 2^-23
constexpr float kLargestFloat = 3.4028235e38f;
constexpr float kNegLn2 = -0.6931472f;
constexpr size_t kInsertionSortLimit = 20;

// Normalised (value - low) / range; when the range overflowed f32, the
// quotient of the exact differences in f64.
float normalised(float value, float low, float high, float range) {
  if (std::isinf(range)) {
    return static_cast<float>((static_cast<double>(high) - static_cast<double>(value)) /
                              (static_cast<double>(high) - static_cast<double>(low)));
  }
  return (high - value) / range;
}

float normalised_from_low(float value, float low, float high, float range) {
  if (std::isinf(range)) {
    return static_cast<float>((static_cast<double>(value) - static_cast<double>(low)) /
                              (static_cast<double>(high) - static_cast<double>(low)));
  }
  return (value - low) / range;
}

// std::fmin and std::fmax as the C library answers them, without its call
// (five per candidate): a NaN yields the other operand, two NaNs the first;
// of two equal operands (+0 and -0) the second.
float min_of(float a, float b) {
  if (std::isnan(b)) return a;
  if (std::isnan(a)) return b;
  return a < b ? a : b;
}

float max_of(float a, float b) {
  if (std::isnan(b)) return a;
  if (std::isnan(a)) return b;
  return a > b ? a : b;
}

int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

float recency_term(int64_t anchor, int64_t created_at) {
  int64_t age = saturating_sub(anchor, created_at);
  if (age < 0) age = 0;
  const float age_f = static_cast<float>(age);
  return std::exp(((age_f / 1000000.0f) / 86400.0f) * kNegLn2 / 30.0f);
}

// Present before absent; among present ones, descending.
int compare_optional_desc(const std::optional<float>& a, const std::optional<float>& b) {
  if (a.has_value() != b.has_value()) return a.has_value() ? -1 : 1;
  if (!a) return 0;
  return -compare_scores(*a, *b);
}

template <class T, class Less>
void stable_sort_small(std::vector<T>& items, Less less) {
  if (items.size() > kInsertionSortLimit) {
    std::stable_sort(items.begin(), items.end(), less);
    return;
  }
  for (size_t i = 1; i < items.size(); ++i) {
    for (size_t j = i; j > 0 && less(items[j], items[j - 1]); --j) std::swap(items[j], items[j - 1]);
  }
}

}  // namespace

int compare_scores(float a, float b) {
  const bool a_nan = std::isnan(a), b_nan = std::isnan(b);
  if (a_nan || b_nan) return a_nan == b_nan ? 0 : (a_nan ? 1 : -1);
  return a < b ? -1 : (b < a ? 1 : 0);
}

namespace {

// Either kind of candidate: both carry the four signals under the same names.
template <class Candidate>
std::vector<float> fuse_linear_of(std::span<const Candidate> candidates, const RecallWeights& weights, int64_t anchor) {
  // The minimum and maximum keep the number when one side is NaN, as
  // minNum/maxNum do.
  bool any_distance = false;
  float dmin = 0.0f, dmax = 0.0f;
  float imin = kLargestFloat, imax = -kLargestFloat;
  float kmax = 0.0f;
  for (const Candidate& c : candidates) {
    if (c.distance) {
      if (!any_distance) {
        dmin = dmax = *c.distance;
        any_distance = true;
      } else {
        dmin = min_of(dmin, *c.distance);
        dmax = max_of(dmax, *c.distance);
      }
    }
    imin = min_of(imin, c.score);
    imax = max_of(imax, c.score);
    kmax = max_of(kmax, c.keyword_score);
  }
  const float drange = max_of(dmax - dmin, kEpsilon);
  const float irange = max_of(imax - imin, kEpsilon);

  std::vector<float> fused;
  fused.reserve(candidates.size());
  for (const Candidate& c : candidates) {
    const float semantic = c.distance ? normalised(*c.distance, dmin, dmax, drange) : 0.0f;
    const float keyword = kmax > 0.0f ? c.keyword_score / kmax : 0.0f;
    const float importance = normalised_from_low(c.score, imin, imax, irange);
    const float recency = recency_term(anchor, c.created_at);
    fused.push_back(((keyword * weights.keyword + semantic * weights.semantic) + recency * weights.recency) +
                    importance * weights.importance);
  }
  return fused;
}

template <class Candidate>
FusedOrder best_fused_of(std::span<const Candidate> candidates, const RecallWeights& weights, int64_t anchor,
                         uint64_t n) {
  FusedOrder out;
  if (candidates.empty()) return out;
  out.fused = fuse_linear_of(candidates, weights, anchor);
  const std::vector<float>& fused = out.fused;
  // The fused-hit order is strict and total over distinct ids, so the best
  // n of a partial sort are the first n of the full stable sort; only they
  // become hits.
  const bool distance_decides = weights.semantic > 0.0f;
  auto before = [&](size_t a, size_t b) {
    if (int c = compare_scores(fused[a], fused[b]); c != 0) return c > 0;
    const bool da = candidates[a].distance.has_value(), db = candidates[b].distance.has_value();
    if (distance_decides && da != db) return da;
    return candidates[a].id < candidates[b].id;
  };
  std::vector<size_t> order(candidates.size());
  std::iota(order.begin(), order.end(), size_t{0});
  const size_t keep = n > order.size() ? order.size() : static_cast<size_t>(n);
  std::partial_sort(order.begin(), order.begin() + keep, order.end(), before);
  order.resize(keep);
  out.best = std::move(order);
  return out;
}

}  // namespace

std::vector<float> fuse_linear(std::span<const OpenedAtom> candidates, const RecallWeights& weights, int64_t anchor) {
  return fuse_linear_of(candidates, weights, anchor);
}

std::vector<size_t> score_index_order(std::span<const float> scores) {
  std::vector<size_t> order(scores.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return compare_scores(scores[a], scores[b]) > 0; });
  return order;
}

std::vector<uint64_t> argsort_scores(std::span<const float> scores) {
  std::vector<size_t> order = score_index_order(scores);
  std::vector<uint64_t> rank(scores.size());
  for (size_t p = 0; p < order.size(); ++p) rank[order[p]] = p;
  return rank;
}

void sort_reranked_hits(std::vector<AtomHit>& hits) {
  stable_sort_small(hits, [](const AtomHit& a, const AtomHit& b) {
    if (int c = compare_optional_desc(a.relevance, b.relevance); c != 0) return c < 0;
    return a.id < b.id;
  });
}

void sort_by_graph_depth(std::vector<std::pair<uint64_t, AtomHit>>& hits) {
  stable_sort_small(hits, [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.id < b.second.id;
  });
}

AtomHit hit_from_candidate(OpenedAtom& c, float relevance) {
  c.take_content();
  AtomHit hit;
  hit.id = c.id;
  hit.kind = std::move(c.kind);
  hit.text = std::move(c.text);
  hit.payload = std::move(c.payload);
  hit.importance = c.score;
  hit.confidence = c.confidence;
  hit.created_at = c.created_at;
  hit.expires_at = c.expires_at;
  hit.immutable = c.immutable;
  hit.relevance = relevance;
  hit.distance = c.distance;
  return hit;
}

FusedOrder best_fused_candidates(std::span<const OpenedAtom> candidates, const RecallWeights& weights, int64_t anchor,
                                 uint64_t n) {
  return best_fused_of(candidates, weights, anchor, n);
}

FusedOrder best_fused_candidates(std::span<const NarrowCandidate> candidates, const RecallWeights& weights,
                                 int64_t anchor, uint64_t n) {
  return best_fused_of(candidates, weights, anchor, n);
}

FusedOrder best_fused_candidates(std::span<const SealedCandidate> candidates, const RecallWeights& weights,
                                 int64_t anchor, uint64_t n) {
  return best_fused_of(candidates, weights, anchor, n);
}

HeldHits rank_fused_candidates(std::vector<OpenedAtom> candidates, const RecallWeights& weights, int64_t anchor,
                               uint64_t n) {
  const FusedOrder ranked = best_fused_candidates(candidates, weights, anchor, n);
  HeldHits held;
  held.hits().reserve(ranked.best.size());
  for (size_t i : ranked.best) held.hits().push_back(hit_from_candidate(candidates[i], ranked.fused[i]));
  return held;
}

}  // namespace dz::mem
