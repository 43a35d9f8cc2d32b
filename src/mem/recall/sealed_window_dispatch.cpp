#include "mem/recall/sealed_window_dispatch.hpp"

#include <algorithm>
#include <limits>

#include "mem/recall/keyword_scoring.hpp"
#include "mem/recall/pool_keyword_scores.hpp"
#include "mem/sealed/sealed_ann_cache.hpp"
#include "mem/sealed/sealed_tail_memo.hpp"

namespace dz::mem {
namespace {

// What a pool's candidates point at: the cached atoms and the rows above
// the index.
struct WindowContent {
  std::shared_ptr<const SealedAtomStore> store;
  SealedTail tail;
};

constexpr uint64_t kMinWindow = 64;
constexpr uint64_t kMaxWindow = std::numeric_limits<uint64_t>::max();

uint64_t saturating_times(uint64_t a, uint64_t b) { return a > kMaxWindow / b ? kMaxWindow : a * b; }

}  // namespace

Result<SealedPool, MemoryError> sealed_window_dispatch(const RecallQuery& query, uint64_t wanted,
                                                       const SealedWindowSearch& search, const CancelFlag& cancel) {
  uint64_t window = std::max({kMinWindow, saturating_times(query.k, 8), wanted});
  SealedPool pool;
  const SealedAtomStore* store = nullptr;
  for (;;) {
    SealedWindowResult found = DZ_TRY(search(window));
    const bool enough = found.candidates.size() >= wanted;
    pool.candidates = std::move(found.candidates);
    store = found.store.get();
    pool.content = std::make_shared<const WindowContent>(WindowContent{std::move(found.store), std::move(found.tail)});
    // The largest window cannot grow: what it found is all there is.
    if (found.exhausted || enough || window == kMaxWindow) break;
    pool.candidates.clear();
    window = window >= (uint64_t{1} << 63) ? kMaxWindow : window * 2;
  }
  sort_sealed_candidates(pool.candidates);
  if (pool.candidates.size() > wanted) pool.candidates.resize(static_cast<size_t>(wanted));
  {
    QueryTerms terms = query_terms(query.text ? std::optional<std::string_view>(*query.text) : std::nullopt);
    // Only a query with words asks the store for its texts' counts.
    if (!terms.empty() && store != nullptr) {
      pool.term_counts = store->term_counts(cancel);
      if (pool.term_counts == nullptr) return fail(MemoryError::interrupted());
    }
    DZ_CHECK(pool_keyword_scores(pool, terms, cancel));
  }
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  return pool;
}

}  // namespace dz::mem
