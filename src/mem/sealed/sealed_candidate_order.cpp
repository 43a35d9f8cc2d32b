// The order in which recall ranks the sealed window's candidates. A NaN
// distance cannot be compared, so it ranks after every number (and before
// the unmeasured candidates); that keeps the order strict and total, so any
// sort gives it.
#include <algorithm>
#include <cmath>

#include "mem/sealed/sealed_window.hpp"

namespace dz::mem {

namespace {

// 0: a number, 1: NaN, 2: no distance.
int distance_class(const SealedCandidate& c) {
  if (!c.distance) return 2;
  return std::isnan(*c.distance) ? 1 : 0;
}

bool ranks_before(const SealedCandidate& a, const SealedCandidate& b) {
  const int ca = distance_class(a);
  const int cb = distance_class(b);
  if (ca != cb) return ca < cb;
  if (ca == 0 && *a.distance != *b.distance) return *a.distance < *b.distance;
  return a.id < b.id;
}

}  // namespace

void sort_sealed_candidates(std::span<SealedCandidate> candidates) {
  // The window leaves the cached candidates in distance order ahead of the
  // rows above the index: the sorted head is kept, the rest sorted and
  // merged into it, in linear time for a head of any length.
  const auto head_end = std::is_sorted_until(candidates.begin(), candidates.end(), ranks_before);
  std::sort(head_end, candidates.end(), ranks_before);
  std::inplace_merge(candidates.begin(), head_end, candidates.end(), ranks_before);
}

}  // namespace dz::mem
