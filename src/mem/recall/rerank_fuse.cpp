#include "mem/recall/rerank_fuse.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "mem/recall/fusion.hpp"

namespace dz::mem {

Result<void, MemoryError> check_rrf_constant(float rrf_k) {
  if (!std::isfinite(rrf_k) || !(rrf_k > 0.0f)) {
    return fail(MemoryError::invalid_data("reranker RRF constant must be finite and greater than zero"));
  }
  const float inverse = 1.0f / rrf_k;
  if (!std::isfinite(inverse) || !std::isfinite(2.0f * inverse)) {
    return fail(MemoryError::invalid_data(
        "reranker RRF constant exceeds the finite score range for 2 contributing rankings"));
  }
  return {};
}

Result<HeldHits, EmbedError> rerank_fuse(std::vector<OpenedAtom> candidates, const Reranker& reranker,
                                         std::string_view query_text, const RecallWeights& weights, int64_t anchor,
                                         const RerankStrategy& strategy, uint64_t k, const CancelFlag& cancel) {
  if (candidates.empty()) return HeldHits{};
  std::vector<float> fused;
  if (candidates.size() > kMaxRerankPassages) {
    const std::vector<float> pool_scores = fuse_linear(candidates, weights, anchor);
    std::vector<size_t> kept = score_index_order(pool_scores);
    kept.resize(kMaxRerankPassages);
    std::sort(kept.begin(), kept.end());
    std::vector<OpenedAtom> preselected;
    preselected.reserve(kept.size());
    for (size_t i : kept) {
      preselected.push_back(std::move(candidates[i]));
      fused.push_back(pool_scores[i]);
    }
    candidates = std::move(preselected);  // the dropped ones are wiped here
  }

  std::vector<std::string_view> passages;
  passages.reserve(candidates.size());
  for (const OpenedAtom& c : candidates) passages.push_back(c.text_view());
  std::vector<float> scores = DZ_TRY(reranker.rerank_with_cancel(query_text, passages, cancel));
  if (scores.size() != passages.size()) {
    return fail(EmbedError::backend("reranker returned " + std::to_string(scores.size()) + " scores for " +
                                    std::to_string(passages.size()) + " passages"));
  }
  for (size_t i = 0; i < scores.size(); ++i) {
    if (!std::isfinite(scores[i])) {
      return fail(EmbedError::backend("reranker returned a non-finite score for passage " + std::to_string(i)));
    }
  }

  std::vector<float> finals;
  if (strategy.kind == RerankStrategy::Kind::Replace) {
    finals = std::move(scores);
  } else {
    if (fused.empty()) fused = fuse_linear(candidates, weights, anchor);
    const std::vector<uint64_t> fused_rank = argsort_scores(fused);
    const std::vector<uint64_t> rerank_rank = argsort_scores(scores);
    finals.reserve(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) {
      finals.push_back(1.0f / (strategy.rrf_k + static_cast<float>(fused_rank[i])) +
                       1.0f / (strategy.rrf_k + static_cast<float>(rerank_rank[i])));
    }
  }

  HeldHits held;
  held.hits().reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) held.hits().push_back(hit_from_candidate(candidates[i], finals[i]));
  sort_reranked_hits(held.hits());
  held.truncate(k > held.size() ? held.size() : static_cast<size_t>(k));
  return held;
}

}  // namespace dz::mem
