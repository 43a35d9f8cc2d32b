#include "vector/orvex/walk_reach.hpp"

#include <algorithm>
#include <bit>

#include "base/thread_pool.hpp"
#include "vector/orvex/graph.hpp"
#include "vector/orvex/node_records.hpp"
#include "vector/orvex/walk_counts.hpp"

namespace dz::orvex {

namespace {

// Rows fetched ahead of the one being read: the reach knows its next rows
// long before it reads them, so this many loads are kept in flight.
constexpr size_t kRowsAhead = 16;

// Points of a level whose rows are read per pool index: enough to outweigh
// handing an index to another thread and merging its marks.
constexpr size_t kLevelStretch = 2048;

// A beam of at least (n - 1) / n of its cell, for this n, is worth a reach.
constexpr size_t kNearlyWholeOf = 16;

// Histogram buckets of one selection: 16 KiB of counts, in the first-level
// cache, splitting a cell's keys into buckets of a few dozen.
constexpr size_t kBuckets = 4096;

// Marks in `marks` the members (ids from `lo`) named by the rows of the
// n members points[0..n), ascending: their rows are read at rising
// addresses, a few loads in flight ahead.
void mark_rows(const CsrGraph& graph, uint32_t lo, uint32_t hi, bool whole_index, const uint32_t* points, size_t n,
               uint64_t* marks) {
  const uint32_t* const offsets = graph.offsets.data();
  const uint32_t* const neighbors = graph.neighbors.data();
  for (size_t j = 0; j < n; ++j) {
    if (j + kRowsAhead < n) {
      const uint32_t ahead = lo + points[j + kRowsAhead];
      const uintptr_t end = reinterpret_cast<uintptr_t>(neighbors + offsets[ahead + 1]);
      const uintptr_t begin = reinterpret_cast<uintptr_t>(neighbors + offsets[ahead]) & ~uintptr_t{63};
      for (uintptr_t at = begin; at < end; at += 64) __builtin_prefetch(reinterpret_cast<const void*>(at));
    }
    const uint32_t p = lo + points[j];
    const uint32_t* first = neighbors + offsets[p];
    const uint32_t* last = neighbors + offsets[p + 1];
    if (!whole_index) {
      first = std::lower_bound(first, last, lo);
      last = std::upper_bound(first, last, hi);
    }
    for (const uint32_t* it = first; it != last; ++it) {
      const uint32_t i = *it - lo;
      marks[i >> 6] |= uint64_t{1} << (i & 63);
    }
  }
}

}  // namespace

uint32_t nth_smallest_key(const uint32_t* keys, size_t count, size_t n, std::vector<uint32_t>& bucket) {
  uint32_t least = keys[0], most = keys[0];
  for (size_t i = 1; i < count; ++i) {
    least = std::min(least, keys[i]);
    most = std::max(most, keys[i]);
  }
  unsigned shift = 0;
  while (((most - least) >> shift) >= kBuckets) ++shift;
  uint32_t counts[kBuckets] = {};
  for (size_t i = 0; i < count; ++i) ++counts[(keys[i] - least) >> shift];
  size_t below = 0, b = 0;
  while (below + counts[b] < n) below += counts[b++];
  bucket.clear();
  for (size_t i = 0; i < count; ++i) {
    if (((keys[i] - least) >> shift) == b) bucket.push_back(keys[i]);
  }
  const auto nth = bucket.begin() + static_cast<ptrdiff_t>(n - below - 1);
  std::nth_element(bucket.begin(), nth, bucket.end());
  return *nth;
}

bool survivors_by_reach(const CsrGraph& graph, const NodeRecords& records, const uint32_t* keys, uint32_t lo,
                        size_t count, bool whole_index, uint32_t medoid, size_t cap, size_t ef, ReachScratch& w,
                        WalkCounts& counts, std::vector<uint32_t>& survivors) {
  if (ef == 0 || ef >= cap || cap > count) return false;
  // A beam holding less than nearly its whole cell leaves some of the cell
  // unseen as a rule (at 100,000 points a beam of half of them leaves a few
  // hundred), and then the reach cannot tell the walk's count of points
  // scored: such a walk is taken at once rather than after a reach in vain.
  if (kNearlyWholeOf * cap < (kNearlyWholeOf - 1) * count) return false;
  // The ef best keys, with no other point keyed like the ef-th.
  const uint32_t best_cut = nth_smallest_key(keys, count, ef, w.bucket);
  size_t at_or_below = 0;
  for (size_t i = 0; i < count; ++i) at_or_below += keys[i] <= best_cut ? 1 : 0;
  if (at_or_below != ef) return false;
  // Every point keyed below `beam_cut` that the walk sees, it expands.
  const uint32_t beam_cut = nth_smallest_key(keys, count, cap, w.bucket);
  const uint32_t m = medoid - lo;
  const uint32_t hi = lo + static_cast<uint32_t>(count - 1);
  const size_t words = (count + 63) / 64;
  for (auto* bits : {&w.seen, &w.below}) {
    if (bits->size() < words) bits->resize(words);
    std::fill_n(bits->begin(), words, 0);
  }
  if (w.level.size() < count) w.level.resize(count);
  uint64_t* const seen = w.seen.data();
  uint64_t* const below = w.below.data();
  uint32_t* const level = w.level.data();
  for (size_t i = 0; i < count; ++i) below[i >> 6] |= uint64_t{keys[i] < beam_cut} << (i & 63);
  // The entry point is expanded first, whatever its key: the beam is not
  // full before its first expansion.
  seen[m >> 6] |= uint64_t{1} << (m & 63);
  level[0] = m;
  size_t level_size = 1, seen_count = 1, expanded = 0;
  // Level by level, each level's points in id order, until every point is
  // seen (then every point keyed below the cut is reached, whatever the
  // levels left would expand) or no level is left.
  while (level_size != 0 && seen_count != count) {
    const size_t unseen = count - seen_count;
    if (unseen < level_size) {
      // Few points are left to see: each asks whether a point of this
      // level names it, instead of every row of the level being read.
      if (w.level_bits.size() < words) w.level_bits.resize(words);
      uint64_t* const in_level = w.level_bits.data();
      std::fill_n(in_level, words, 0);
      for (size_t j = 0; j < level_size; ++j) in_level[level[j] >> 6] |= uint64_t{1} << (level[j] & 63);
      const NodeRecords::TurnedRows& turned = records.named_by();
      level_size = 0;
      for (size_t wi = 0; wi < words; ++wi) {
        const uint64_t members = wi + 1 < words || count % 64 == 0 ? ~uint64_t{0} : (uint64_t{1} << (count % 64)) - 1;
        for (uint64_t bits = ~seen[wi] & members; bits != 0; bits &= bits - 1) {
          const uint32_t u = static_cast<uint32_t>((wi << 6) + __builtin_ctzll(bits));
          for (const uint32_t p : turned.of(lo + u)) {
            const uint32_t i = p - lo;
            if (i < count && (in_level[i >> 6] >> (i & 63) & 1) != 0) {
              seen[wi] |= uint64_t{1} << (u & 63);
              ++seen_count;
              if ((below[wi] >> (u & 63) & 1) != 0) level[level_size++] = u;
              break;
            }
          }
        }
      }
      continue;
    }
    // The rows of a wide level are read on the pool, each stretch marking
    // the points its rows name in a set of its own; which of them the next
    // level expands is then told a word at a time from what the level newly
    // named, so the levels are the same however the stretches were shared.
    const size_t stretches = (level_size + kLevelStretch - 1) / kLevelStretch;
    if (w.named.size() < stretches * words) w.named.resize(stretches * words);
    uint64_t* const named = w.named.data();
    auto mark_stretch = [&](size_t s) {
      uint64_t* const marks = named + s * words;
      std::fill_n(marks, words, 0);
      const size_t begin = s * kLevelStretch;
      mark_rows(graph, lo, hi, whole_index, level + begin, std::min(level_size, begin + kLevelStretch) - begin, marks);
    };
    if (stretches >= 2) {
      ThreadPool::global().run_if_free(stretches, mark_stretch);
    } else {
      mark_stretch(0);
    }
    expanded += level_size;
    level_size = 0;
    for (size_t wi = 0; wi < words; ++wi) {
      uint64_t any = named[wi];
      for (size_t s = 1; s < stretches; ++s) any |= named[s * words + wi];
      const uint64_t fresh = any & ~seen[wi];
      seen[wi] |= any;
      seen_count += static_cast<size_t>(std::popcount(fresh));
      for (uint64_t bits = fresh & below[wi]; bits != 0; bits &= bits - 1) {
        level[level_size++] = static_cast<uint32_t>((wi << 6) + __builtin_ctzll(bits));
      }
    }
  }
  // Every point is the entry point or named by a reached point's row: the
  // walk sees the whole cell.
  if (seen_count != count) return false;

  counts.quick_scores += count - 1;
  counts.expansions += expanded;
  ++counts.reach_settled;
  // One spare slot: a point is written before the test that keeps it.
  survivors.resize(ef + 1);
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i) {
    survivors[kept] = lo + static_cast<uint32_t>(i);
    kept += keys[i] <= best_cut ? 1 : 0;
  }
  survivors.resize(kept);
  return true;
}

}  // namespace dz::orvex
