#include "mem/recall/pool_keyword_scores.hpp"

#include "mem/recall/term_count_cache.hpp"
#include "mem/sealed/sealed_ann_cache.hpp"
#include "mem/sealed/sealed_tail_memo.hpp"

namespace dz::mem {
namespace {

constexpr size_t kLookAhead = 8;

}  // namespace

Result<void, MemoryError> pool_keyword_scores(SealedPool& pool, const QueryTerms& terms, const CancelFlag& cancel) {
  std::vector<SealedCandidate>& candidates = pool.candidates;
  if (candidates.empty() || terms.empty()) return {};
  std::vector<std::optional<uint32_t>> numbers;
  if (pool.term_counts != nullptr) numbers = pool.term_counts->numbers_of(terms);
  PoolTermCounts counts;
  counts.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    // The cached atoms lie scattered in memory: each one's slice of the
    // counts is fetched a few candidates ahead, after its atom a few more.
    if (i + 2 * kLookAhead < candidates.size() && candidates[i + 2 * kLookAhead].cached != nullptr)
      __builtin_prefetch(&candidates[i + 2 * kLookAhead].cached->terms);
    if (i + kLookAhead < candidates.size() && candidates[i + kLookAhead].cached != nullptr)
      pool.term_counts->prefetch(candidates[i + kLookAhead].cached->terms);
    const SealedCandidate& c = candidates[i];
    if (c.cached != nullptr) {
      pool.term_counts->count(c.cached->terms, numbers, counts);
    } else {
      const TailRow::Terms* kept = c.tail->terms(cancel);
      if (kept == nullptr) return fail(MemoryError::interrupted());
      kept->counts.count(kept->text, kept->counts.numbers_of(terms), counts);
    }
  }
  std::vector<float> scores = DZ_TRY(bm25_scores(counts, terms.size(), cancel));
  for (size_t i = 0; i < candidates.size(); ++i) candidates[i].keyword_score = scores[i];
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  return {};
}

}  // namespace dz::mem
