#include "mem/recall/fusion.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>

#include "base/thread_pool.hpp"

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

// The pool's ranges of the signals fusion normalises.
struct FusionScale {
  float dmin = 0.0f, dmax = 0.0f, drange = 0.0f;
  float imin = 0.0f, imax = 0.0f, irange = 0.0f;
  float kmax = 0.0f;
};

// Either kind of candidate: both carry the four signals under the same names.
// The minimum and maximum keep the number when one side is NaN, as
// minNum/maxNum do; taken in the candidates' order.
template <class Candidate>
FusionScale fusion_scale_of(std::span<const Candidate> candidates) {
  bool any_distance = false;
  FusionScale s;
  s.imin = kLargestFloat;
  s.imax = -kLargestFloat;
  for (const Candidate& c : candidates) {
    if (c.distance) {
      if (!any_distance) {
        s.dmin = s.dmax = *c.distance;
        any_distance = true;
      } else {
        s.dmin = min_of(s.dmin, *c.distance);
        s.dmax = max_of(s.dmax, *c.distance);
      }
    }
    s.imin = min_of(s.imin, c.score);
    s.imax = max_of(s.imax, c.score);
    s.kmax = max_of(s.kmax, c.keyword_score);
  }
  s.drange = max_of(s.dmax - s.dmin, kEpsilon);
  s.irange = max_of(s.imax - s.imin, kEpsilon);
  return s;
}

// One candidate's fused score: it depends on that candidate and the scale
// alone, so candidates may be fused in any order or on any thread.
template <class Candidate>
float fused_score(const Candidate& c, const FusionScale& s, const RecallWeights& weights, int64_t anchor) {
  const float semantic = c.distance ? normalised(*c.distance, s.dmin, s.dmax, s.drange) : 0.0f;
  const float keyword = s.kmax > 0.0f ? c.keyword_score / s.kmax : 0.0f;
  const float importance = normalised_from_low(c.score, s.imin, s.imax, s.irange);
  const float recency = recency_term(anchor, c.created_at);
  return ((keyword * weights.keyword + semantic * weights.semantic) + recency * weights.recency) +
         importance * weights.importance;
}

template <class Candidate>
std::vector<float> fuse_linear_of(std::span<const Candidate> candidates, const RecallWeights& weights, int64_t anchor) {
  const FusionScale scale = fusion_scale_of(candidates);
  std::vector<float> fused;
  fused.reserve(candidates.size());
  for (const Candidate& c : candidates) fused.push_back(fused_score(c, scale, weights, anchor));
  return fused;
}

// What fusion reads of a candidate, copied for a pool job: a worker's run
// may outlive the call (the caller does a late one again itself), so the
// job reads only what it owns.
struct FusionInput {
  int64_t id = 0;
  int64_t created_at = 0;
  std::optional<float> distance;
  float score = 0.0f;
  float keyword_score = 0.0f;
};

struct FusionJob {
  std::vector<FusionInput> inputs;
  std::vector<float> fused;   // the workers' fused scores
  std::vector<size_t> order;  // the workers' stretches' best first
};

// The fused-hit order over candidate indices: relevance descending, then,
// when the semantic weight is positive, a distance before none, then id
// ascending. Strict and total over distinct ids.
template <class Candidate>
bool fused_before(const float* fused, std::span<const Candidate> candidates, bool distance_decides, size_t a,
                  size_t b) {
  if (int c = compare_scores(fused[a], fused[b]); c != 0) return c > 0;
  const bool da = candidates[a].distance.has_value(), db = candidates[b].distance.has_value();
  if (distance_decides && da != db) return da;
  return candidates[a].id < candidates[b].id;
}

// Candidates fused and ranked per pool index: enough to outweigh handing
// one over.
constexpr size_t kFusedStretch = 1024;

// Stretch s of `inputs` fused into `fused` and its best `keep` first in
// `order`, each at the stretch's own places.
void fuse_stretch(std::span<const FusionInput> inputs, const FusionScale& scale, const RecallWeights& weights,
                  int64_t anchor, size_t keep, size_t s, float* fused, size_t* order) {
  const size_t begin = s * kFusedStretch, end = std::min(inputs.size(), begin + kFusedStretch);
  for (size_t i = begin; i < end; ++i) {
    fused[i] = fused_score(inputs[i], scale, weights, anchor);
    order[i] = i;
  }
  const bool distance_decides = weights.semantic > 0.0f;
  std::partial_sort(order + begin, order + begin + std::min(keep, end - begin), order + end,
                    [&](size_t a, size_t b) { return fused_before(fused, inputs, distance_decides, a, b); });
}

template <class Candidate>
FusedOrder best_fused_of(std::span<const Candidate> candidates, const RecallWeights& weights, int64_t anchor,
                         uint64_t n) {
  FusedOrder out;
  if (candidates.empty()) return out;
  const FusionScale scale = fusion_scale_of(candidates);
  out.fused.resize(candidates.size());
  // The fused-hit order being strict and total, the best n of a partial
  // sort are the first n of the full stable sort; only they become hits.
  // And the best n of the whole pool are the best n of its stretches' best
  // n together.
  const bool distance_decides = weights.semantic > 0.0f;
  auto before = [&](size_t a, size_t b) {
    return fused_before(out.fused.data(), candidates, distance_decides, a, b);
  };
  const size_t keep = n > candidates.size() ? candidates.size() : static_cast<size_t>(n);
  const size_t stretches = (candidates.size() + kFusedStretch - 1) / kFusedStretch;
  std::vector<size_t> order(candidates.size());
  if (stretches < 2 || keep >= kFusedStretch) {
    for (size_t i = 0; i < candidates.size(); ++i) out.fused[i] = fused_score(candidates[i], scale, weights, anchor);
    std::iota(order.begin(), order.end(), size_t{0});
    std::partial_sort(order.begin(), order.begin() + keep, order.end(), before);
    order.resize(keep);
    out.best = std::move(order);
    return out;
  }
  // A large pool is fused a stretch per pool index; a stretch whose worker
  // is late is done again here, into this call's own arrays.
  auto job = std::make_shared<FusionJob>();
  job->inputs.resize(candidates.size());
  FusionInput* const inputs = job->inputs.data();
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    inputs[i] = FusionInput{c.id, c.created_at, c.distance, c.score, c.keyword_score};
  }
  job->fused.resize(candidates.size());
  job->order.resize(candidates.size());
  const std::vector<uint8_t> copies = ThreadPool::global().run_taking_over(
      stretches, [job, scale, weights, anchor, keep, &out, &order](size_t s, unsigned copy) {
        if (copy == 0) {
          fuse_stretch(job->inputs, scale, weights, anchor, keep, s, job->fused.data(), job->order.data());
          return;
        }
        fuse_stretch(job->inputs, scale, weights, anchor, keep, s, out.fused.data(), order.data());
      });
  std::vector<size_t> best;
  best.reserve(stretches * keep);
  for (size_t s = 0; s < stretches; ++s) {
    const size_t begin = s * kFusedStretch, end = std::min(candidates.size(), begin + kFusedStretch);
    const bool first_won = copies[s] == 0;
    if (first_won) std::copy(job->fused.begin() + begin, job->fused.begin() + end, out.fused.begin() + begin);
    const std::vector<size_t>& from = first_won ? job->order : order;
    best.insert(best.end(), from.begin() + begin, from.begin() + begin + std::min(keep, end - begin));
  }
  std::partial_sort(best.begin(), best.begin() + keep, best.end(), before);
  best.resize(keep);
  out.best = std::move(best);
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
