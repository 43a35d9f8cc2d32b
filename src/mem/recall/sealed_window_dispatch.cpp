#include "mem/recall/sealed_window_dispatch.hpp"

#include <algorithm>
#include <limits>

#include "mem/recall/keyword_scoring.hpp"

namespace dz::mem {
namespace {

constexpr uint64_t kMinWindow = 64;
constexpr uint64_t kMaxWindow = std::numeric_limits<uint64_t>::max();

uint64_t saturating_times(uint64_t a, uint64_t b) { return a > kMaxWindow / b ? kMaxWindow : a * b; }

}  // namespace

Result<std::vector<OpenedAtom>, MemoryError> sealed_window_dispatch(const RecallQuery& query, uint64_t wanted,
                                                                    const SealedWindowSearch& search,
                                                                    const CancelFlag& cancel) {
  uint64_t window = std::max({kMinWindow, saturating_times(query.k, 8), wanted});
  std::vector<OpenedAtom> candidates;
  for (;;) {
    SealedWindowResult found = DZ_TRY(search(window));
    const bool enough = found.candidates.size() >= wanted;
    candidates = std::move(found.candidates);
    // The largest window cannot grow: what it found is all there is.
    if (found.exhausted || enough || window == kMaxWindow) break;
    candidates.clear();
    window = window >= (uint64_t{1} << 63) ? kMaxWindow : window * 2;
  }
  sort_sealed_candidates(candidates);
  if (candidates.size() > wanted) candidates.resize(static_cast<size_t>(wanted));
  {
    QueryTerms terms = query_terms(query.text ? std::optional<std::string_view>(*query.text) : std::nullopt);
    DZ_CHECK(keyword_scores(candidates, terms, cancel));
  }
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  return candidates;
}

}  // namespace dz::mem
