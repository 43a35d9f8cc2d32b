// The interruptible stable sort of the executor. Every cancellable ordering
// (rows by ORDER BY keys, top-k records, posting lists, ANN candidates,
// catalog listings, text positions) runs through the templates here, over a
// three-way comparison `cmp(i, j)` of the items that two indices designate.
//
// Only 8-byte indices move while sorting: chunks of 1024 are sorted one by
// one (a guarded insertion sort for short runs, then merges), then bottom-up
// merge passes join them; the items themselves move once, at the end. The
// cancel flag is polled at entry, after the index list is built, after every
// chunk, before every merge step whose running count (shared by all passes)
// is a multiple of 256, after every pass, before the move, at every 256th
// move and after the move. Without a flag the same body runs and cannot
// fail, so both roads give one order: the stable order of the comparison.
//
// No routine here needs a strict weak order: every loop is bounded by its
// indices, so an inconsistent comparison still yields a permutation.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <span>
#include <utility>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/types/ordering.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

inline constexpr size_t kSortChunkLength = 1024;
inline constexpr uint64_t kSortPollPeriod = 256;

namespace sort_detail {

inline constexpr size_t kInsertionRun = 20;

inline bool tripped(const CancelFlag* flag) { return flag != nullptr && flag->is_cancelled(); }

// Stable insertion sort; the `j > 0` guard keeps it inside the run whatever
// the comparison answers.
template <class Cmp>
void insertion_sort(uint64_t* a, size_t n, Cmp& cmp) {
  for (size_t i = 1; i < n; ++i) {
    uint64_t x = a[i];
    size_t j = i;
    while (j > 0 && cmp(x, a[j - 1]) == Ordering::Less) {
      a[j] = a[j - 1];
      --j;
    }
    a[j] = x;
  }
}

// Merges two sorted runs into `out`; ties take the left run.
template <class Cmp>
void merge_runs(const uint64_t* l, size_t ln, const uint64_t* r, size_t rn, uint64_t* out, Cmp& cmp) {
  size_t i = 0, j = 0;
  while (i < ln && j < rn) {
    if (cmp(r[j], l[i]) == Ordering::Less) *out++ = r[j++];
    else *out++ = l[i++];
  }
  while (i < ln) *out++ = l[i++];
  while (j < rn) *out++ = r[j++];
}

// Stable sort of one run of indices with no polls; `scratch` holds n slots.
template <class Cmp>
void stable_sort_run(uint64_t* a, size_t n, Cmp& cmp, uint64_t* scratch) {
  if (n <= kInsertionRun) {
    insertion_sort(a, n, cmp);
    return;
  }
  for (size_t b = 0; b < n; b += kInsertionRun) insertion_sort(a + b, std::min(kInsertionRun, n - b), cmp);
  uint64_t* src = a;
  uint64_t* dst = scratch;
  for (size_t w = kInsertionRun; w < n; w *= 2) {
    for (size_t b = 0; b < n; b += 2 * w) {
      size_t mid = std::min(b + w, n), end = std::min(b + 2 * w, n);
      merge_runs(src + b, mid - b, src + mid, end - mid, dst + b, cmp);
    }
    std::swap(src, dst);
  }
  if (src != a) std::copy(src, src + n, a);
}

[[noreturn]] inline void index_used_twice() {
  std::fputs("internal error: sort index used once\n", stderr);
  std::abort();
}

}  // namespace sort_detail

// One bottom-up merge pass: runs [b, b+w) and [b+w, b+2w) of `src` merge into
// the same places of `dst`; a lone last run is copied. Before each step the
// flag is tested when `steps` is a multiple of 256, then `steps` rises by one.
// On interruption `dst` is incomplete and the caller discards it.
template <class Cmp>
Result<void, SqlError> merge_pass_cancellable(const uint64_t* src, uint64_t* dst, size_t n, size_t w,
                                              const CancelFlag* flag, uint64_t& steps, Cmp&& cmp) {
  for (size_t b = 0; b < n; b += 2 * w) {
    size_t i = b, mid = std::min(b + w, n), j = mid, end = std::min(b + 2 * w, n);
    uint64_t* out = dst + b;
    while (i < mid && j < end) {
      if (steps % kSortPollPeriod == 0 && sort_detail::tripped(flag)) return fail(SqlError::interrupted());
      ++steps;
      if (cmp(src[j], src[i]) == Ordering::Less) *out++ = src[j++];
      else *out++ = src[i++];
    }
    while (i < mid) *out++ = src[i++];
    while (j < end) *out++ = src[j++];
  }
  return {};
}

namespace sort_detail {

// The chunk and merge phases, without the entry poll.
template <class Cmp>
Result<void, SqlError> sort_chunks_and_merge(std::span<uint64_t> idx, const CancelFlag* flag, Cmp& cmp) {
  const size_t n = idx.size();
  if (n < 2) return {};
  std::vector<uint64_t> scratch(std::min(n, kSortChunkLength));
  for (size_t b = 0; b < n; b += kSortChunkLength) {
    stable_sort_run(idx.data() + b, std::min(kSortChunkLength, n - b), cmp, scratch.data());
    if (tripped(flag)) return fail(SqlError::interrupted());
  }
  if (n <= kSortChunkLength) return {};
  scratch.assign(idx.begin(), idx.end());
  uint64_t* src = idx.data();
  uint64_t* dst = scratch.data();
  uint64_t steps = 0;
  for (size_t w = kSortChunkLength; w < n; w *= 2) {
    DZ_CHECK(merge_pass_cancellable(src, dst, n, w, flag, steps, cmp));
    std::swap(src, dst);
    if (tripped(flag)) return fail(SqlError::interrupted());
  }
  if (src != idx.data()) std::copy(src, src + n, idx.data());
  return {};
}

}  // namespace sort_detail

// Sorts a list of positions stably by `cmp(a, b)` on position values. With a
// flag it stops with the interrupted error at the polls (the list's content
// is then unspecified); without one it cannot fail.
template <class Cmp>
Result<void, SqlError> sort_indices_cancellable(std::span<uint64_t> positions, const CancelFlag* flag, Cmp&& cmp) {
  if (sort_detail::tripped(flag)) return fail(SqlError::interrupted());
  return sort_detail::sort_chunks_and_merge(positions, flag, cmp);
}

namespace sort_detail {

// Sorts `items` by `index_cmp(i, j)` (a comparison of the items at input
// positions i and j) and moves each item once into the returned list; the
// moved-from husks stay in `items`, which the caller drops.
template <class T, class IndexCmp>
Result<std::vector<T>, SqlError> sort_then_permute(std::vector<T>& items, const CancelFlag* flag, IndexCmp& index_cmp) {
  if (tripped(flag)) return fail(SqlError::interrupted());
  const size_t n = items.size();
  std::vector<uint64_t> idx(n);
  std::iota(idx.begin(), idx.end(), uint64_t{0});
  if (tripped(flag)) return fail(SqlError::interrupted());
  DZ_CHECK(sort_chunks_and_merge(std::span<uint64_t>(idx), flag, index_cmp));
  if (tripped(flag)) return fail(SqlError::interrupted());
  std::vector<T> out;
  out.reserve(n);
  std::vector<uint8_t> taken(n, 0);
  for (size_t p = 0; p < n; ++p) {
    if (p % kSortPollPeriod == 0 && tripped(flag)) return fail(SqlError::interrupted());
    uint64_t i = idx[p];
    if (taken[i]) index_used_twice();
    taken[i] = 1;
    out.push_back(std::move(items[i]));
  }
  if (tripped(flag)) return fail(SqlError::interrupted());
  return out;
}

}  // namespace sort_detail

// The items ordered by `cmp(const T&, const T&)`, stably; equal items keep
// their input order. Without a flag the call cannot fail.
template <class T, class Cmp>
Result<std::vector<T>, SqlError> sort_by_key_then_permute(std::vector<T> items, Cmp&& cmp, const CancelFlag* flag) {
  auto index_cmp = [&items, &cmp](uint64_t a, uint64_t b) -> Ordering { return cmp(items[a], items[b]); };
  return sort_detail::sort_then_permute(items, flag, index_cmp);
}

// The items ordered by a parallel list of keys (key i belongs to item i),
// compared by their natural order; equal keys keep the input order.
template <class T, class K>
Result<std::vector<T>, SqlError> sort_by_keys_then_permute(std::vector<T> items, std::span<const K> keys,
                                                           const CancelFlag* flag) {
  auto index_cmp = [keys](uint64_t a, uint64_t b) { return compare_scalar(keys[a], keys[b]); };
  return sort_detail::sort_then_permute(items, flag, index_cmp);
}

// The number of partitions the top-k selection may run before it sorts the
// remaining range outright: twice the bit length of n.
constexpr int quickselect_budget(uint64_t n) { return 128 - 2 * std::countl_zero(n); }

// Brings the positions of the first k rows (1 <= k <= n) to the front, in
// order; the other positions follow in no defined order. With a flag, the
// selection is an interruptible three-way quickselect whose comparisons poll
// every 256 steps; without one the same selection runs without polls.
template <class Cmp>
Result<void, SqlError> sort_top_k_rows(std::span<uint64_t> list, size_t k, const CancelFlag* flag, Cmp&& cmp) {
  using sort_detail::tripped;
  if (tripped(flag)) return fail(SqlError::interrupted());
  const size_t n = list.size();
  if (k < n) {
    const size_t t = k - 1;
    size_t lo = 0, hi = n;
    int budget = quickselect_budget(n);
    uint64_t steps = 0;
    auto counted = [&](uint64_t a, uint64_t b, Ordering& out) -> bool {
      if (steps % kSortPollPeriod == 0 && tripped(flag)) return false;
      ++steps;
      out = cmp(a, b);
      return true;
    };
    bool sorted_outright = false;
    while (true) {
      if (budget == 0) {
        DZ_CHECK(sort_indices_cancellable(list.subspan(lo, hi - lo), flag, cmp));
        sorted_outright = true;
        break;
      }
      --budget;
      // Median of three, by value; the pivot stays where it is.
      uint64_t a = list[lo], b = list[lo + (hi - lo) / 2], z = list[hi - 1];
      Ordering o;
      if (!counted(a, b, o)) return fail(SqlError::interrupted());
      uint64_t low = a, high = b;
      if (o == Ordering::Greater) std::swap(low, high);
      if (!counted(high, z, o)) return fail(SqlError::interrupted());
      uint64_t m = o == Ordering::Greater ? z : high;
      if (!counted(low, m, o)) return fail(SqlError::interrupted());
      const uint64_t pivot = o == Ordering::Greater ? low : m;
      // Three-way partition: [lo, j) less, [j, e) equal, [e, hi) greater.
      size_t i = lo, j = lo, e = hi;
      while (i < e) {
        uint64_t x = list[i];
        if (!counted(x, pivot, o)) return fail(SqlError::interrupted());
        if (o == Ordering::Less) {
          std::swap(list[j], list[i]);
          ++j;
          ++i;
        } else if (o == Ordering::Greater) {
          --e;
          list[i] = list[e];
          list[e] = x;
        } else {
          ++i;
        }
      }
      if (t < j) hi = j;
      else if (t >= e) lo = e;
      else break;
      if (hi - lo <= 1) break;
    }
    if (!sorted_outright && tripped(flag)) return fail(SqlError::interrupted());
  }
  DZ_CHECK(sort_indices_cancellable(list.first(k), flag, cmp));
  if (tripped(flag)) return fail(SqlError::interrupted());
  return {};
}

}  // namespace dz::sql
