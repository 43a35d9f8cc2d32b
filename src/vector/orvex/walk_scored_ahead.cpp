#include "vector/orvex/walk_scored_ahead.hpp"

#include <algorithm>
#include <atomic>

#include "base/thread_pool.hpp"
#include "vector/orvex/walk_ranks.hpp"

namespace dz::orvex {

namespace {

// Points scored per pool index while the walk runs, about: enough to
// outweigh handing an index to another thread, few enough that the pool's
// threads share the scores evenly well before the walk ends.
constexpr size_t kAheadStretch = 2048;

// One member in this many gives its key to the estimate of the cut.
constexpr size_t kSampleEvery = 16;

// A key about the n-th smallest of keys[0..count) (1 <= n <= count), from
// a sample of them: the points scored ahead need not be exactly the ef
// best, only most of the survivors.
uint32_t estimated_cut(const uint32_t* keys, size_t count, size_t n, std::vector<uint32_t>& sample) {
  sample.clear();
  for (size_t i = 0; i < count; i += kSampleEvery) sample.push_back(keys[i]);
  const size_t at = std::min(sample.size() - 1, n * sample.size() / count);
  std::nth_element(sample.begin(), sample.begin() + static_cast<ptrdiff_t>(at), sample.end());
  return sample[at];
}

}  // namespace

bool walk_ranked_cell_scored_ahead(ThreadPool& pool, const ExactKeys& exact_keys, const NodeRecords& records,
                                   const uint32_t* keys, uint32_t lo, size_t count, bool whole_index, uint32_t medoid,
                                   size_t cap, size_t ef, RankedWalk& w, AheadScratch& scratch, WalkCounts& counts,
                                   std::vector<uint32_t>& survivors, std::vector<uint64_t>& survivor_keys) {
  scratch.missing.clear();
  scratch.late.clear();
  if (ef == 0) {
    // No survivor to score.
    survivor_keys.clear();
    return walk_ranked_cell(records, keys, lo, count, whole_index, medoid, cap, ef, w, counts, survivors);
  }
  // The members keyed at or below the cut are scored ahead, each stretch of
  // members picking its own: their ids ascending from the stretch's first
  // slot of `ahead`, so that their vectors are read at rising addresses.
  const size_t wanted = std::min(ef, count);
  const uint32_t cut = estimated_cut(keys, count, wanted, scratch.sample);
  const size_t span = std::max(kAheadStretch, count / std::max<size_t>(1, wanted / kAheadStretch));
  const size_t stretches = (count + span - 1) / span;
  std::vector<uint64_t>& ahead = scratch.ahead;
  if (ahead.size() < count) ahead.resize(count);
  scratch.picked.assign(stretches, 0);
  // Index 0 walks; it is the first index taken, so the walk starts at once,
  // and a pool that is busy elsewhere runs the scores after it. A walk that
  // declines (its cut falls among equal keys, and the heap walk answers)
  // leaves the stretches not yet begun unscored: all of them when they run
  // after it.
  bool walked = false;
  std::atomic<bool> declined{false};
  pool.run_if_free(1 + stretches, [&](size_t s) {
    if (s == 0) {
      walked = walk_ranked_cell(records, keys, lo, count, whole_index, medoid, cap, ef, w, counts, survivors);
      declined.store(!walked, std::memory_order_relaxed);
      return;
    }
    if (declined.load(std::memory_order_relaxed)) return;
    const size_t begin = (s - 1) * span;
    const size_t end = std::min(count, begin + span);
    size_t n = 0;
    for (size_t i = begin; i < end; ++i) {
      ahead[begin + n] = lo + i;
      n += keys[i] <= cut ? 1 : 0;
    }
    exact_keys(ahead.data() + begin, n);
    scratch.picked[s - 1] = n;
  });
  if (!walked) return false;

  // Each survivor keyed at or below the cut has its key in its stretch's
  // list (both ascend by id; a key's low half is its id); the rest are
  // scored now.
  survivor_keys.resize(survivors.size());
  size_t stretch = SIZE_MAX, at = 0, stretch_end = 0;
  for (size_t i = 0; i < survivors.size(); ++i) {
    const uint32_t p = survivors[i];
    if (keys[p - lo] > cut) {
      scratch.missing.push_back(static_cast<uint32_t>(i));
      scratch.late.push_back(p);
      continue;
    }
    if ((p - lo) / span != stretch) {
      stretch = (p - lo) / span;
      at = stretch * span;
      stretch_end = at + scratch.picked[stretch];
    }
    while (at < stretch_end && static_cast<uint32_t>(ahead[at]) < p) ++at;
    survivor_keys[i] = ahead[at];
  }
  if (!scratch.late.empty()) {
    exact_keys(scratch.late.data(), scratch.late.size());
    for (size_t j = 0; j < scratch.missing.size(); ++j) survivor_keys[scratch.missing[j]] = scratch.late[j];
  }
  return true;
}

}  // namespace dz::orvex
