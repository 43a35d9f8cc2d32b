// The order in which recall ranks the sealed window's candidates. A NaN
// distance cannot be compared, so it ranks after every number (and before
// the unmeasured candidates); that keeps the order strict and total, which
// both the insertion sort and the general sort rely on.
#include <algorithm>
#include <cmath>

#include "mem/atoms/scrub.hpp"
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

constexpr size_t kInsertionSortLimit = 20;

}  // namespace

SealedCandidate::~SealedCandidate() {
  scrub_text(kind);
  scrub_text(text);
  scrub_payload(payload);
}

void sort_sealed_candidates(std::span<SealedCandidate> candidates) {
  if (candidates.size() > kInsertionSortLimit) {
    std::stable_sort(candidates.begin(), candidates.end(), ranks_before);
    return;
  }
  for (size_t i = 1; i < candidates.size(); ++i) {
    for (size_t j = i; j > 0 && ranks_before(candidates[j], candidates[j - 1]); --j) {
      std::swap(candidates[j], candidates[j - 1]);
    }
  }
}

}  // namespace dz::mem
