#include "vector/orvex/walk_scored_ahead.hpp"

#include <algorithm>

#include "base/thread_pool.hpp"
#include "vector/orvex/walk_ranks.hpp"
#include "vector/orvex/walk_reach.hpp"

namespace dz::orvex {

namespace {

// Points scored per pool index while the walk runs: enough to outweigh
// handing an index to another thread, few enough that the pool's threads
// share the scores evenly well before the walk ends.
constexpr size_t kAheadStretch = 2048;

}  // namespace

bool walk_ranked_cell_scored_ahead(ThreadPool& pool, const ExactKeys& exact_keys, const NodeRecords& records,
                                   const uint32_t* keys, uint32_t lo, size_t count, bool whole_index, uint32_t medoid,
                                   size_t cap, size_t ef, RankedWalk& w, AheadScratch& scratch, WalkCounts& counts,
                                   std::vector<uint32_t>& survivors, std::vector<uint64_t>& survivor_keys) {
  // The points at or below the ef-th best key, ascending, so that their
  // vectors are read at rising addresses.
  std::vector<uint64_t>& ahead = scratch.ahead;
  ahead.clear();
  const size_t wanted = std::min(ef, count);
  if (wanted != 0) {
    const uint32_t cut = nth_smallest_key(keys, count, wanted, scratch.bucket);
    if (ahead.capacity() < wanted) ahead.reserve(wanted);
    for (size_t i = 0; i < count; ++i) {
      if (keys[i] <= cut) ahead.push_back(lo + i);
    }
    // More points keyed like the ef-th best: the walk declines at once.
    if (ahead.size() > wanted) ahead.clear();
  }
  const size_t stretches = (ahead.size() + kAheadStretch - 1) / kAheadStretch;
  // Index 0 walks; it is the first index taken, so the walk starts at once,
  // and a pool that is busy elsewhere runs the scores after it.
  bool walked = false;
  pool.run_if_free(1 + stretches, [&](size_t s) {
    if (s == 0) {
      walked = walk_ranked_cell(records, keys, lo, count, whole_index, medoid, cap, ef, w, counts, survivors);
      return;
    }
    const size_t begin = (s - 1) * kAheadStretch;
    exact_keys(ahead.data() + begin, std::min(ahead.size(), begin + kAheadStretch) - begin);
  });
  if (!walked) return false;

  // Each survivor's key from the points scored ahead (both lists ascend by
  // id; a key's low half is its id), the rest scored now.
  survivor_keys.resize(survivors.size());
  scratch.missing.clear();
  scratch.late.clear();
  size_t at = 0;
  for (size_t i = 0; i < survivors.size(); ++i) {
    const uint32_t p = survivors[i];
    while (at < ahead.size() && static_cast<uint32_t>(ahead[at]) < p) ++at;
    if (at < ahead.size() && static_cast<uint32_t>(ahead[at]) == p) {
      survivor_keys[i] = ahead[at];
    } else {
      scratch.missing.push_back(static_cast<uint32_t>(i));
      scratch.late.push_back(p);
    }
  }
  if (!scratch.late.empty()) {
    exact_keys(scratch.late.data(), scratch.late.size());
    for (size_t j = 0; j < scratch.missing.size(); ++j) survivor_keys[scratch.missing[j]] = scratch.late[j];
  }
  return true;
}

}  // namespace dz::orvex
