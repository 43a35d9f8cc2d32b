#include "vector/orvex/search.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <queue>
#include <span>
#include <utility>

#include "base/thread_pool.hpp"
#include "vector/orvex/construct.hpp"
#include "vector/orvex/ranked_hits.hpp"
#include "vector/orvex/walk_counts.hpp"
#include "vector/orvex/walk_lists.hpp"
#include "vector/orvex/walk_ranks.hpp"
#include "vector/orvex/walk_reach.hpp"
#include "vector/orvex/walk_scored_ahead.hpp"

namespace dz::orvex {

namespace {

thread_local WalkCounts walk_counts;

using Pair = std::pair<uint64_t, uint32_t>;  // (key or Hamming distance, id)

// A max-heap of at most `cap` pairs; when full, a newcomer replaces the root
// only with a strictly smaller first component.
class BoundedPairHeap {
 public:
  explicit BoundedPairHeap(size_t cap) : cap_(cap) { v_.reserve(std::min<size_t>(cap, 1 << 16)); }
  bool push(uint64_t a, uint32_t b) {
    if (cap_ == 0) return false;
    if (v_.size() < cap_) {
      v_.emplace_back(a, b);
      std::push_heap(v_.begin(), v_.end());
      return true;
    }
    if (!(a < v_.front().first)) return false;
    std::pop_heap(v_.begin(), v_.end());
    v_.back() = {a, b};
    std::push_heap(v_.begin(), v_.end());
    return true;
  }
  bool full() const { return v_.size() >= cap_; }
  const Pair& worst() const { return v_.front(); }
  const std::vector<Pair>& storage() const { return v_; }

 private:
  size_t cap_;
  std::vector<Pair> v_;
};

using MinQueue = std::priority_queue<Pair, std::vector<Pair>, std::greater<Pair>>;

double query_norm_of(const OrvexIndex& index, std::span<const float> query) {
  return index.metric() == kMetricCosine ? std::sqrt(dot4(query, query)) : 0.0;
}

// A candidate as one u64 whose unsigned order is candidate order: the
// score's order key above the id. It gives the candidate back bit for bit.
uint64_t candidate_key(uint32_t id, float score) { return uint64_t{order_key(score)} << 32 | id; }

// Candidate keys ascending, by a least-significant-digit radix sort: the
// order is total, so this is the one order any sort by it gives, at a
// fraction of the comparisons a comparison sort makes over the thousands of
// points a whole-set search ranks. When the ids come ascending, as a scan of
// cells in list order gives them, only the score's four digits are sorted:
// each pass keeps equal digits in the order it found them, so equal scores
// keep ascending ids, the order the id digits would give. Every digit's
// counts are taken in one read; a pass whose digit is the same for every key
// moves nothing and is skipped. `spare` is as long as `keys`.
void sort_candidate_keys(std::span<uint64_t> keys, std::span<uint64_t> spare) {
  if (keys.size() <= 20) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  bool ids_ascending = true;
  for (size_t i = 1; i < keys.size(); ++i) {
    ids_ascending &= static_cast<uint32_t>(keys[i - 1]) < static_cast<uint32_t>(keys[i]);
  }
  const unsigned lowest = ids_ascending ? 4 : 0;
  uint32_t counts[8][257] = {};
  for (const uint64_t key : keys) {
    for (unsigned d = lowest; d < 8; ++d) ++counts[d][((key >> (8 * d)) & 0xFF) + 1];
  }
  std::span<uint64_t> from = keys, to = spare;
  for (unsigned d = lowest; d < 8; ++d) {
    uint32_t* starts = counts[d];
    if (starts[((keys[0] >> (8 * d)) & 0xFF) + 1] == keys.size()) continue;
    for (size_t b = 0; b < 256; ++b) starts[b + 1] += starts[b];
    for (const uint64_t key : from) to[starts[(key >> (8 * d)) & 0xFF]++] = key;
    std::swap(from, to);
  }
  if (from.data() != keys.data()) std::copy(from.begin(), from.end(), keys.begin());
}

// Cosine candidate keys of positions [begin, end) eight at a time, the same
// bits as one at a time, the kernel fetching the next eight vectors while it
// sums: `id_at(i)` is the point at position i, read before keys[i] is
// written (a caller may keep the ids in `keys` itself). Returns the first
// position left to score one by one.
template <class IdAt>
size_t cosine_keys_x8(const OrvexIndex& index, std::span<const float> query, double qn, size_t begin, size_t end,
                      IdAt id_at, uint64_t* keys) {
  auto point = [&](size_t i) { return index.store.vector(id_at(i)).data(); };
  size_t i = begin;
  for (; i + 8 <= end; i += 8) {
    const float* b[8];
    const float* next[8];
    for (size_t j = 0; j < 8; ++j) {
      b[j] = point(i + j);
      next[j] = point(std::min(i + 8 + j, end - 1));
    }
    double dots[8];
    dot4_x8(query, b, next, dots);
    for (size_t j = 0; j < 8; ++j) {
      const uint32_t p = id_at(i + j);
      keys[i + j] = candidate_key(p, cosine_from_parts(dots[j], index.cosine_norms[p], qn));
    }
  }
  return i;
}

// Points scored per pool index by an exact ranking of many points: enough
// to outweigh handing an index to another thread.
constexpr size_t kExactStretch = 2048;

// keys[i] = candidate key of point ids[i] for i in [begin, end); `ids` may
// be `keys` itself (each id is read before its key is written). Each score
// depends on its point alone and the batched kernels (eight cosine or four
// squared L2 points at a time, the cosine kernel fetching the next eight
// vectors while it sums) give the bits of one point at a time, so a point's
// key is the same however the points are split into calls or between
// threads.
void score_keys(const OrvexIndex& index, std::span<const float> query, double qn, const uint64_t* ids, uint64_t* keys,
                size_t begin, size_t end) {
  auto unscored = [&](size_t i) { return static_cast<uint32_t>(ids[i]); };
  size_t i = begin;
  if (index.metric() == kMetricCosine) {
    i = cosine_keys_x8(index, query, qn, begin, end, unscored, keys);
  } else if (index.metric() == kMetricL2) {
    for (; i + 4 <= end; i += 4) {
      const float* b[4];
      uint32_t p[4];
      for (size_t j = 0; j < 4; ++j) {
        p[j] = unscored(i + j);
        b[j] = index.store.vector(p[j]).data();
      }
      float d[4];
      l2_squared_distance_x4(query, b, d);
      for (size_t j = 0; j < 4; ++j) keys[i + j] = candidate_key(p[j], d[j]);
    }
  }
  for (; i < end; ++i) {
    const uint32_t p = unscored(i);
    keys[i] = candidate_key(p, exact_score(index, query, qn, p));
  }
}

// Stretch s of the n ids scored and sorted into `keys` (as long as the
// stretch, `spare` too).
void score_stretch(const OrvexIndex& index, std::span<const float> query, double qn, const uint64_t* ids, size_t n,
                   size_t s, uint64_t* keys, uint64_t* spare) {
  const size_t begin = s * kExactStretch;
  const size_t count = std::min(n, begin + kExactStretch) - begin;
  score_keys(index, query, qn, ids + begin, keys, 0, count);
  sort_candidate_keys(std::span(keys, count), std::span(spare, count));
}

// Points scored per pool index when the caller may score a late one again:
// few, so that doing one again costs it little.
constexpr size_t kScoreUnit = 512;

// The runs of one stage of the ranking on `run_taking_over`, a stage's unit
// writing `unit` of the n keys (the last unit fewer).
struct StageRuns {
  size_t n, unit;
  std::vector<uint8_t> copies;  // per unit, the run whose keys count
  std::vector<std::unique_ptr<uint64_t[]>> second;  // the caller's second runs' keys

  bool first_runs_won() const { return std::find(copies.begin(), copies.end(), 1) == copies.end(); }
  size_t count(size_t u) const { return std::min(n, (u + 1) * unit) - u * unit; }
  // The n keys, each unit's from the run that counts; `first` holds the
  // first runs' keys.
  std::unique_ptr<uint64_t[]> gathered(const uint64_t* first) const {
    auto keys = std::make_unique_for_overwrite<uint64_t[]>(n);
    for (size_t u = 0; u < copies.size(); ++u) {
      const uint64_t* from = copies[u] == 1 ? second[u].get() : first + u * unit;
      std::copy(from, from + count(u), keys.get() + u * unit);
    }
    return keys;
  }
};

// first(u) writes unit u's keys into memory the job owns, reading only
// what it captures; second(u, to), on the calling thread, writes them to
// `to` (`room` keys).
template <class First, class Second>
StageRuns run_stage(size_t n, size_t unit, size_t room, First first, Second second, bool another_follows) {
  StageRuns runs{n, unit, {}, std::vector<std::unique_ptr<uint64_t[]>>((n + unit - 1) / unit)};
  runs.copies = ThreadPool::global().run_taking_over(
      runs.second.size(),
      [first, &second, &runs, room](size_t u, unsigned copy) {
        if (copy == 0) {
          first(u);
          return;
        }
        runs.second[u] = std::make_unique_for_overwrite<uint64_t[]>(room);
        second(u, runs.second[u].get());
      },
      another_follows);
  return runs;
}

// The stretches scored and sorted on the pool without waiting for a worker
// taken off its processor: the caller does such a unit again itself. The
// points are scored in small units, then each stretch sorted as one unit.
// A first run reads and writes only what the job holds (the ids, a copy of
// the query, arrays of its own, the index through `owner`), since it may
// still run after this returns; the caller's second runs write to buffers
// of their own. On return `keys` holds the sorted stretches.
void score_stretches_taking_over(const OrvexIndex& index, std::span<const float> query, double qn,
                                 std::unique_ptr<uint64_t[]>& keys, std::unique_ptr<uint64_t[]>& spare, size_t n,
                                 std::shared_ptr<const void> owner) {
  struct Job {
    std::shared_ptr<const void> owner;
    std::vector<float> query;
    std::unique_ptr<uint64_t[]> ids, scored, sorted, spare;
  };
  auto job = std::make_shared<Job>(Job{std::move(owner), std::vector<float>(query.begin(), query.end()),
                                       std::move(keys), std::make_unique_for_overwrite<uint64_t[]>(n),
                                       std::make_unique_for_overwrite<uint64_t[]>(n), std::move(spare)});
  const uint64_t* const ids = job->ids.get();
  const StageRuns scoring = run_stage(
      n, kScoreUnit, kScoreUnit,
      [job, &index, qn, n](size_t u) {
        const size_t begin = u * kScoreUnit;
        score_keys(index, job->query, qn, job->ids.get() + begin, job->scored.get() + begin, 0,
                   std::min(n, begin + kScoreUnit) - begin);
      },
      [&](size_t u, uint64_t* to) {
        score_keys(index, query, qn, ids + u * kScoreUnit, to, 0, std::min(n, (u + 1) * kScoreUnit) - u * kScoreUnit);
      },
      true);
  // The keys the sorts read: the job's own once every first run has ended
  // (none writes them again), else a copy that no late run writes.
  std::shared_ptr<const uint64_t[]> scored(job, job->scored.get());
  if (!scoring.first_runs_won()) scored = scoring.gathered(job->scored.get());
  const StageRuns sorting = run_stage(
      n, kExactStretch, 2 * kExactStretch,
      [job, scored, n](size_t s) {
        const size_t begin = s * kExactStretch;
        const size_t count = std::min(n, begin + kExactStretch) - begin;
        std::copy(scored.get() + begin, scored.get() + begin + count, job->sorted.get() + begin);
        sort_candidate_keys(std::span(job->sorted.get() + begin, count), std::span(job->spare.get() + begin, count));
      },
      [&](size_t s, uint64_t* to) {
        const size_t count = std::min(n, (s + 1) * kExactStretch) - s * kExactStretch;
        std::copy(scored.get() + s * kExactStretch, scored.get() + s * kExactStretch + count, to);
        sort_candidate_keys(std::span(to, count), std::span(to + kExactStretch, count));
      },
      false);
  if (sorting.first_runs_won()) {
    // Every first sort has ended: no thread touches these again.
    keys = std::move(job->sorted);
    spare = std::move(job->spare);
    return;
  }
  // A first sort that lost may still write its stretch of the job's arrays.
  keys = sorting.gathered(job->sorted.get());
  spare = std::make_unique_for_overwrite<uint64_t[]>(n);
}

// The first min(n, k) of n points ranked by exact score, best first; on
// entry keys[i] holds the i-th point's id, and `keys` is overwritten. More
// than one stretch is scored on the pool, each stretch sorted where it was
// scored, and the sorted stretches merged. A wide walk hands tens of
// thousands of survivors spread over the whole store to this ranking, and
// reading their vectors is most of its time. The stretches are merged as
// the hits are read.
RankedHits ranked_by_exact_score(const OrvexIndex& index, std::span<const float> query,
                                 std::unique_ptr<uint64_t[]> keys, size_t n, size_t k) {
  const double qn = query_norm_of(index, query);
  auto spare = std::make_unique_for_overwrite<uint64_t[]>(n);
  const size_t stretches = (n + kExactStretch - 1) / kExactStretch;
  if (stretches >= 2) {
    if (const std::shared_ptr<const void>& owner = ThreadPool::kept_alive()) {
      score_stretches_taking_over(index, query, qn, keys, spare, n, owner);
    } else {
      ThreadPool::global().run_if_free(stretches, [&](size_t s) {
        const size_t begin = s * kExactStretch;
        score_stretch(index, query, qn, keys.get(), n, s, keys.get() + begin, spare.get() + begin);
      });
    }
    return RankedHits(std::move(keys), n, kExactStretch, k);
  }
  if (stretches == 1) score_stretch(index, query, qn, keys.get(), n, 0, keys.get(), spare.get());
  std::vector<SearchCandidate> hits(std::min(n, k));
  for (size_t j = 0; j < hits.size(); ++j) hits[j] = candidate_of(keys[j]);
  return RankedHits(std::move(hits));
}

// The exact ranking of a search's n survivors (`survivor(i)` the i-th id),
// best first, the first k.
template <class SurvivorAt>
RankedHits exact_rerank_ranked(const OrvexIndex& index, std::span<const float> query, size_t n, SurvivorAt survivor,
                               size_t k) {
  auto keys = std::make_unique_for_overwrite<uint64_t[]>(n);
  for (size_t i = 0; i < n; ++i) keys[i] = survivor(i);
  return ranked_by_exact_score(index, query, std::move(keys), n, k);
}

template <class SurvivorAt>
std::vector<SearchCandidate> exact_rerank(const OrvexIndex& index, std::span<const float> query, size_t n,
                                          SurvivorAt survivor, size_t k) {
  return exact_rerank_ranked(index, query, n, survivor, k).all();
}

// The first min(keys.size(), k) of candidate keys already scored, best
// first; `keys` is overwritten.
std::vector<SearchCandidate> best_of_scored(std::vector<uint64_t>& keys, std::vector<uint64_t>& spare, size_t k) {
  if (spare.size() < keys.size()) spare.resize(keys.size());
  sort_candidate_keys(keys, std::span(spare.data(), keys.size()));
  std::vector<SearchCandidate> hits(std::min(keys.size(), k));
  for (size_t j = 0; j < hits.size(); ++j) hits[j] = candidate_of(keys[j]);
  return hits;
}

// The exact ranking of a beam's or shortlist's entries (ids second).
RankedHits rerank_ranked(const OrvexIndex& index, std::span<const float> query, const std::vector<Pair>& entries,
                         size_t k) {
  return exact_rerank_ranked(index, query, entries.size(), [&](size_t i) { return entries[i].second; }, k);
}

std::vector<SearchCandidate> rerank(const OrvexIndex& index, std::span<const float> query,
                                    const std::vector<Pair>& entries, size_t k) {
  return rerank_ranked(index, query, entries, k).all();
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return r > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(r);
}

uint64_t points_in(const OrvexIndex& index, std::span<const uint64_t> cells) {
  uint64_t m = 0;
  for (uint64_t c : cells) m += index.partition.cells[c].members.size();
  return m;
}

bool wants_global_traversal(const OrvexIndex& index, size_t listed) {
  const AnnBuildParams& p = index.params;
  return p.metric != kMetricInnerProduct && p.sigma_high > p.sigma_low && listed >= 2 &&
         (p.m_greedy != 0 || p.m_random != 0);
}

std::vector<SearchCandidate> global_traversal(const OrvexIndex& index, std::span<const float> query,
                                              std::span<const uint64_t> cells, size_t k, size_t ef) {
  const AnnBuildParams& params = index.params;
  const size_t n = index.store.count();
  const size_t beam_cap = std::max<uint64_t>(1, std::min<uint64_t>(n, saturating_mul(ef, params.graph_expansion)));
  std::vector<uint8_t> listed(index.partition.cells.size(), 0);
  for (uint64_t c : cells) listed[c] = 1;

  uint32_t entry;
  if (cells.size() == index.partition.cells.size()) {
    entry = index.global_medoid;
  } else {
    entry = index.medoids[cells[0]];
    uint32_t best = sq8_score(index, query, entry);
    walk_counts.quick_scores += cells.size();
    for (size_t i = 1; i < cells.size(); ++i) {
      uint32_t m = index.medoids[cells[i]];
      uint32_t key = sq8_score(index, query, m);
      if (key < best) {
        best = key;
        entry = m;
      }
    }
  }
  std::vector<uint8_t> visited(n, 0);
  MinQueue queue;
  BoundedPairHeap beam(beam_cap);
  visited[entry] = 1;
  uint32_t entry_key = sq8_score(index, query, entry);
  ++walk_counts.quick_scores;
  queue.emplace(entry_key, entry);
  beam.push(entry_key, entry);

  const float budget_f = static_cast<float>(beam_cap) * params.beta;
  uint64_t bridge_budget;
  if (!(budget_f > 0.0f)) {
    bridge_budget = 0;
  } else if (budget_f >= 18446744073709551616.0f) {
    bridge_budget = UINT64_MAX;
  } else {
    bridge_budget = static_cast<uint64_t>(budget_f);
  }
  const float one_eps = 1.0f + params.epsilon;
  const double termination = static_cast<double>(one_eps * one_eps);
  const float share = static_cast<float>(points_in(index, cells)) / static_cast<float>(n);
  const float threshold = share / (1.0f + share);
  uint64_t bridges = 0;

  std::vector<uint32_t> discovered;
  while (!queue.empty()) {
    auto [ckey, c] = queue.top();
    queue.pop();
    if (beam.full() && static_cast<double>(key_to_float(static_cast<uint32_t>(ckey))) >
                           termination * static_cast<double>(key_to_float(static_cast<uint32_t>(beam.worst().first)))) {
      break;
    }
    discovered.clear();
    for (uint32_t t : index.graph.row(c)) {
      if (visited[t]) continue;
      visited[t] = 1;
      discovered.push_back(t);
    }
    walk_counts.quick_scores += discovered.size();
    for (uint32_t t : discovered) {
      const uint32_t key = sq8_score(index, query, t);
      if (listed[index.point_cell[t]]) {
        beam.push(key, t);
        queue.emplace(key, t);
        continue;
      }
      auto row = index.graph.row(t);
      if (row.empty()) continue;
      size_t cnt = 0;
      for (uint32_t y : row) {
        if (listed[index.point_cell[y]] && !visited[y]) ++cnt;
      }
      if (bridges >= bridge_budget) continue;
      const float d_t = key_to_float(key);
      float d_w = key_to_float(static_cast<uint32_t>(beam.worst().first));
      if (!(d_w >= 1.1920929e-7f)) d_w = 1.1920929e-7f;
      const float score = (static_cast<float>(cnt) / static_cast<float>(row.size())) / (d_t / d_w + 1.0f);
      if (score > threshold) {
        queue.emplace(key, t);
        ++bridges;
      }
    }
  }
  walk_counts.exact_scores += beam.storage().size();
  return rerank(index, query, beam.storage(), k);
}

// Visit marks of the calling thread's walks: each walk takes a fresh stamp,
// so the array is cleared only when the stamp wraps, not per walk or query.
class VisitMarks {
 public:
  // Starts a walk over `size` consecutive ids; a mark equal to the returned
  // stamp means seen in this walk.
  uint32_t begin(size_t size) {
    if (marks_.size() < size) marks_.resize(size, 0);
    if (++stamp_ == 0) {
      std::fill(marks_.begin(), marks_.end(), 0);
      stamp_ = 1;
    }
    return stamp_;
  }
  uint32_t* data() { return marks_.data(); }

 private:
  std::vector<uint32_t> marks_;
  uint32_t stamp_ = 0;
};

// The working memory of the calling thread's per-cell searches.
struct CellWalk {
  VisitMarks visited;
  WaitList queue;
  PackedBeam beam, cell_best, overall;
  std::vector<Packed> kept;  // a lone cell's survivors
  std::vector<uint32_t> fresh, keys;  // one expansion's new neighbours and their keys
  std::vector<uint32_t> cell_keys;    // a cell scored up front: member i's quick key
  RankedWalk ranked;                  // a lone cell scored up front
  ReachScratch reach;                 // the same, its survivors told by reach
  AheadScratch ahead;                 // the same, its likely survivors scored during its walk
  std::vector<uint32_t> survivors;    // its survivors, ascending
  std::vector<uint64_t> survivor_keys, spare;  // their candidate keys; a sort's second buffer
};

CellWalk& thread_cell_walk() {
  thread_local CellWalk walk;
  return walk;
}

// keys[i] = quick key of ids[i] for i < n. Codes are scored four at a time
// (the same bits as one at a time); the last group repeats its last id, so
// `ids` and `keys` need room for n rounded up to four.
void quick_keys(const OrvexIndex& index, const NodeRecords& records, std::span<const float> query,
                const uint32_t* ids, size_t n, uint32_t* keys) {
  if (index.metric() == kMetricInnerProduct || !records.has_codes()) {
    for (size_t i = 0; i < n; ++i) keys[i] = sq8_score(index, query, ids[i]);
    return;
  }
  const Sq8Codes& sq8 = index.sq8;
  for (size_t i = 0; i < n; i += 4) {
    const uint8_t* c[4];
    for (size_t j = 0; j < 4; ++j) c[j] = records.code(ids[std::min(i + j, n - 1)]);
    float d[4];
    sq8.l2_to_query_codes_x4(query, c, d);
    for (size_t j = 0; j < 4; ++j) keys[i + j] = order_key(d[j]);
  }
}

// A walk whose beam holds at least this share of its cell reaches most of
// the cell (a beam of a quarter of the cell scores about half of it): the
// whole cell is scored up front instead, streaming the codes in id order on
// the pool rather than fetching each one as its point is first seen.
constexpr size_t kScoreUpFrontShare = 4;

// Points scored per pool index when a cell is scored up front.
constexpr size_t kCellStretch = 4096;

// keys[i] = quick key of the cell's i-th member (ids lo, lo + 1, ...), the
// same bits the walk's four-at-a-time scoring gives.
void score_cell_up_front(const OrvexIndex& index, std::span<const float> query, uint32_t lo, size_t count,
                         uint32_t* keys) {
  const Sq8Codes& sq8 = index.sq8;
  auto score_stretch = [&](size_t s) {
    const size_t begin = s * kCellStretch;
    const size_t end = std::min(count, begin + kCellStretch);
    const uint8_t* const codes = sq8.codes.data() + size_t{lo} * sq8.dim;
    for (size_t i = begin; i < end; i += 4) {
      const uint8_t* c[4];
      for (size_t j = 0; j < 4; ++j) c[j] = codes + std::min(i + j, end - 1) * sq8.dim;
      // The four codes after the next four start loading: the sums wait on
      // memory, not on arithmetic, and the hardware's own fetching ahead
      // does not keep up with four streams.
      if (i + 8 < end) {
        const uint8_t* const ahead_end = codes + std::min(i + 12, end) * sq8.dim;
        for (const uint8_t* a = codes + (i + 8) * sq8.dim; a < ahead_end; a += 64) __builtin_prefetch(a);
      }
      float d[4];
      sq8.l2_to_query_codes_x4(query, c, d);
      for (size_t j = 0; j < 4 && i + j < end; ++j) keys[i + j] = order_key(d[j]);
    }
  };
  const size_t stretches = (count + kCellStretch - 1) / kCellStretch;
  if (stretches >= 2) {
    ThreadPool::global().run_if_free(stretches, score_stretch);
  } else if (stretches == 1) {
    score_stretch(0);
  }
}

std::vector<SearchCandidate> per_cell_search(const OrvexIndex& index, std::span<const float> query,
                                             std::span<const uint64_t> cells, size_t k, size_t ef) {
  // Cells entered by ascending medoid key; equal keys keep list order.
  std::vector<std::pair<uint32_t, uint64_t>> visits;
  visits.reserve(cells.size());
  for (uint64_t c : cells) visits.emplace_back(sq8_score(index, query, index.medoids[c]), c);
  walk_counts.quick_scores += cells.size();
  std::stable_sort(visits.begin(), visits.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  const NodeRecords& records = index.walk_records.get(index.graph, index.sq8);
  const bool codes = records.has_codes() && index.metric() != kMetricInnerProduct;
  CellWalk& w = thread_cell_walk();
  WaitList& queue = w.queue;
  PackedBeam& beam = w.beam;
  w.overall.reset(ef);
  for (const auto& [medoid_key, c] : visits) {
    const auto& members = index.partition.cells[c].members;
    const uint32_t lo = members.front(), hi = members.back();
    // A cell holding every point needs no clipping of rows to its id range.
    const bool whole_index = lo == 0 && size_t{hi} + 1 == index.store.count();
    const size_t cap =
        std::max<uint64_t>(1, std::min<uint64_t>(members.size(), saturating_mul(ef, index.params.graph_expansion)));
    const bool up_front = codes && saturating_mul(cap, kScoreUpFrontShare) >= members.size();
    if (up_front) {
      if (w.cell_keys.size() < members.size()) w.cell_keys.resize(members.size());
      score_cell_up_front(index, query, lo, members.size(), w.cell_keys.data());
      walk_counts.up_front_scores += members.size();
    }
    const uint32_t* const cell_keys = w.cell_keys.data();
    const uint32_t m = index.medoids[c];
    // A lone cell scored whole has its survivors told by what its walk
    // must reach, or else walks over ranks; only its survivors matter to
    // the exact ranking.
    if (up_front && visits.size() == 1) {
      const WalkCounts before = walk_counts;
      if (survivors_by_reach(index.graph, records, cell_keys, lo, members.size(), whole_index, m, cap, ef, w.reach,
                             walk_counts, w.survivors)) {
        walk_counts.exact_scores += w.survivors.size();
        return exact_rerank(index, query, w.survivors.size(), [&](size_t i) { return w.survivors[i]; }, k);
      }
      const double qn = query_norm_of(index, query);
      const ExactKeys exact_keys = [&](uint64_t* keys, size_t n) { score_keys(index, query, qn, keys, keys, 0, n); };
      if (walk_ranked_cell_scored_ahead(ThreadPool::global(), exact_keys, records, cell_keys, lo, members.size(),
                                        whole_index, m, cap, ef, w.ranked, w.ahead, walk_counts, w.survivors,
                                        w.survivor_keys)) {
        walk_counts.exact_scores += w.survivors.size();
        return best_of_scored(w.survivor_keys, w.spare, k);
      }
      walk_counts = before;
    }
    const uint32_t stamp = w.visited.begin(members.size());
    uint32_t* const marks = w.visited.data();
    queue.clear();
    beam.reset(cap);
    marks[m - lo] = stamp;
    queue.insert(packed(medoid_key, m));
    beam.push(packed(medoid_key, m));
    while (!queue.empty()) {
      const Packed top = queue.pop();
      if (beam.full() && key_of(top) > beam.worst_key()) break;
      ++walk_counts.expansions;
      // The best waiting point is most often the next one expanded.
      if (!queue.empty()) records.prefetch_row(id_of(queue.front()));
      auto row = records.row(id_of(top));
      const uint32_t* first = row.data();
      const uint32_t* last = first + row.size();
      if (!whole_index) {
        first = std::lower_bound(first, last, lo);
        last = std::upper_bound(first, last, hi);
      }
      const size_t room = static_cast<size_t>(last - first) + 3;
      if (w.fresh.size() < room) {
        w.fresh.resize(room);
        w.keys.resize(room);
      }
      uint32_t* const fresh = w.fresh.data();
      uint32_t* const keys = w.keys.data();
      size_t n_fresh = 0;
      // Without branches: whether a neighbour was seen is a coin toss to the
      // branch predictor.
      for (const uint32_t* it = first; it != last; ++it) {
        const uint32_t t = *it;
        const bool seen = marks[t - lo] == stamp;
        marks[t - lo] = stamp;
        fresh[n_fresh] = t;
        n_fresh += seen ? 0 : 1;
      }
      if (up_front) {
        for (size_t i = 0; i < n_fresh; ++i) keys[i] = cell_keys[fresh[i] - lo];
      } else {
        // Only the new neighbours are scored. Most neighbours of a wide walk
        // were seen already, and their codes are long out of the cache:
        // loading them all kept the memory system busy with lines nobody reads.
        if (codes) {
          for (size_t i = 0; i < n_fresh; ++i) records.prefetch_code(fresh[i]);
        }
        quick_keys(index, records, query, fresh, n_fresh, keys);
      }
      walk_counts.quick_scores += n_fresh;
      // A new neighbour better than every waiting point is expanded next:
      // its row starts loading before the lists take the new entries.
      if (n_fresh != 0) {
        Packed best = packed(keys[0], fresh[0]);
        for (size_t i = 1; i < n_fresh; ++i) best = std::min(best, packed(keys[i], fresh[i]));
        if (queue.empty() || best < queue.front()) records.prefetch_row(id_of(best));
      }
      for (size_t i = 0; i < n_fresh; ++i) {
        const Packed e = packed(keys[i], fresh[i]);
        if (!beam.full()) {
          beam.push(e);
          queue.insert(e);
        } else if (keys[i] < beam.worst_key()) {
          beam.replace_worst(e);
          queue.insert(e);
        }
      }
    }
    // A lone cell's ef best are the survivors: only their set matters to
    // the exact ranking, and it is picked without the heaps unless entries
    // tied at the cut make it depend on the order of offers.
    if (visits.size() == 1 && select_kept_without_ties(beam.storage(), ef, w.kept)) {
      walk_counts.exact_scores += w.kept.size();
      return exact_rerank(index, query, w.kept.size(), [&](size_t i) { return id_of(w.kept[i]); }, k);
    }
    w.cell_best.reset(ef);
    for (Packed e : beam.storage()) w.cell_best.offer(e);
    for (Packed e : w.cell_best.storage()) w.overall.offer(e);
  }
  walk_counts.exact_scores += w.overall.storage().size();
  const std::span<const Packed> survivors = w.overall.storage();
  return exact_rerank(index, query, survivors.size(), [&](size_t i) { return id_of(survivors[i]); }, k);
}

}  // namespace

void sort_hits(std::vector<SearchCandidate>& hits) {
  if (hits.size() <= 20) {
    for (size_t i = 1; i < hits.size(); ++i) {
      SearchCandidate x = hits[i];
      size_t j = i;
      while (j > 0 && candidate_order(x, hits[j - 1])) {
        hits[j] = hits[j - 1];
        --j;
      }
      hits[j] = x;
    }
  } else {
    std::sort(hits.begin(), hits.end(), candidate_order);
  }
}

float exact_score(const OrvexIndex& index, std::span<const float> query, double query_norm, uint32_t p) {
  auto v = index.store.vector(p);
  switch (index.metric()) {
    case kMetricL2: return l2_squared_distance(query, v);
    case kMetricInnerProduct: return -static_cast<float>(inner_product(query, v));
    default: return cosine_from_parts(dot4(query, v), index.cosine_norms[p], query_norm);
  }
}

uint32_t sq8_score(const OrvexIndex& index, std::span<const float> query, uint32_t p) {
  if (index.metric() == kMetricInnerProduct) {
    return order_key(-static_cast<float>(inner_product(query, index.store.vector(p))));
  }
  return order_key(index.sq8.l2_to_query(query, p));
}

RankedHits exact_search_ranked(const OrvexIndex& index, std::span<const float> query,
                               std::span<const uint64_t> cells, size_t k) {
  std::vector<SearchCandidate> out;
  if (k == 0) return RankedHits(std::move(out));
  const uint64_t total = points_in(index, cells);
  const double qn = query_norm_of(index, query);
  if (index.metric() == kMetricCosine && total <= 2 * static_cast<uint64_t>(k)) {
    auto keys = std::make_unique_for_overwrite<uint64_t[]>(total);
    size_t at = 0;
    for (uint64_t c : cells) {
      for (uint32_t p : index.partition.cells[c].members) keys[at++] = p;
    }
    return ranked_by_exact_score(index, query, std::move(keys), total, k);
  }
  // Max-heap by candidate order; a full heap admits only a strictly smaller
  // score (ordinary float comparison), so ties keep the lower ids scanned first.
  out.reserve(std::min<uint64_t>(k, total));
  // Squared L2 and inner product are scored four points at a time (the same
  // bits as one at a time, with more overlap).
  const bool batch = index.metric() == kMetricL2 || index.metric() == kMetricInnerProduct;
  float block[4];
  for (uint64_t c : cells) {
    const auto& members = index.partition.cells[c].members;
    for (size_t i = 0; i < members.size(); ++i) {
      const bool batched = batch && i / 4 * 4 + 4 <= members.size();
      if (batched && i % 4 == 0) {
        const float* b[4];
        for (int j = 0; j < 4; ++j) b[j] = index.store.vector(members[i + j]).data();
        if (index.metric() == kMetricL2) {
          l2_squared_distance_x4(query, b, block);
        } else {
          double dots[4];
          inner_product_x4(query, b, dots);
          for (int j = 0; j < 4; ++j) block[j] = -static_cast<float>(dots[j]);
        }
      }
      const uint32_t p = members[i];
      const float s = batched ? block[i % 4] : exact_score(index, query, qn, p);
      if (out.size() < k) {
        out.push_back({p, s});
        std::push_heap(out.begin(), out.end(), candidate_order);
      } else if (s < out.front().score) {
        std::pop_heap(out.begin(), out.end(), candidate_order);
        out.back() = {p, s};
        std::push_heap(out.begin(), out.end(), candidate_order);
      }
    }
  }
  sort_hits(out);
  return RankedHits(std::move(out));
}

std::vector<SearchCandidate> exact_search(const OrvexIndex& index, std::span<const float> query,
                                          std::span<const uint64_t> cells, size_t k) {
  return exact_search_ranked(index, query, cells, k).all();
}

std::vector<SearchCandidate> graph_search(const OrvexIndex& index, std::span<const float> query,
                                          std::span<const uint64_t> cells, size_t k, size_t ef) {
  walk_counts = {};
  if (cells.empty()) return {};
  if (wants_global_traversal(index, cells.size())) return global_traversal(index, query, cells, k, ef);
  return per_cell_search(index, query, cells, k, ef);
}

WalkCounts last_walk_counts() { return walk_counts; }

OrvexResult<RankedHits> binary_code_search_ranked(const OrvexIndex& index, std::span<const float> query,
                                                  std::span<const uint64_t> cells, uint64_t admitted, size_t k,
                                                  size_t ef) {
  const uint64_t factor = index.params.binary_rerank_factor;
  unsigned __int128 f128 = static_cast<unsigned __int128>(factor) * ef;
  if (factor == 0 || f128 > UINT64_MAX || static_cast<uint64_t>(f128) >= admitted) {
    return exact_search_ranked(index, query, cells, k);
  }
  const uint64_t f = static_cast<uint64_t>(f128);
  const BinaryCodes& codes = index.binary;
  if (query.size() != codes.dim()) {
    return fail(OrvexError::invalid_input("query length " + std::to_string(query.size()) +
                                          " must equal binary-code dimension " + std::to_string(codes.dim())));
  }
  DZ_CHECK(validate_vector_values(query, query.size(), "query"));
  const size_t w = codes.code_words;
  std::vector<uint64_t> qcode;
  try {
    qcode.assign(w, 0);
  } catch (const std::bad_alloc& e) {
    return fail(OrvexError::overflow("cannot allocate " + std::to_string(w) + " binary query words: " + e.what()));
  }
  DZ_CHECK(encode_binary_point(query, codes.signs.span(), codes.block_size, qcode));
  BoundedPairHeap hamming(f);
  for (uint64_t c : cells) {
    for (uint32_t p : index.partition.cells[c].members) {
      const uint64_t* pw = codes.words.data() + static_cast<size_t>(p) * w;
      uint64_t h = 0;
      for (size_t j = 0; j < w; ++j) h += static_cast<uint64_t>(__builtin_popcountll(pw[j] ^ qcode[j]));
      hamming.push(h, p);
    }
  }
  BoundedPairHeap shortlist(ef);
  for (const auto& [h, p] : hamming.storage()) shortlist.push(sq8_score(index, query, p), p);
  return rerank_ranked(index, query, shortlist.storage(), k);
}

OrvexResult<std::vector<SearchCandidate>> binary_code_search(const OrvexIndex& index, std::span<const float> query,
                                                             std::span<const uint64_t> cells, uint64_t admitted,
                                                             size_t k, size_t ef) {
  RankedHits hits = DZ_TRY(binary_code_search_ranked(index, query, cells, admitted, k, ef));
  return std::move(hits).all();
}

}  // namespace dz::orvex
