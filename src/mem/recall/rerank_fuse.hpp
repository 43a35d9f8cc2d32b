// Reranking a recall's candidate pool: at most 256 candidates (the best by
// fused score, in pool order) go to the reranker; its scores either replace
// the relevance or are fused with the fused-score ranking by reciprocal
// ranks.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "mem/embed/reranker.hpp"
#include "mem/error/memory_error.hpp"
#include "mem/recall/held_hits.hpp"
#include "mem/recall/opened_atom.hpp"
#include "mem/recall/recall_query.hpp"

namespace dz::mem {

inline constexpr size_t kMaxRerankPassages = 256;

// An Rrf constant must be finite, positive, and leave 1/k and 2/k finite.
Result<void, MemoryError> check_rrf_constant(float rrf_k);

// The best `k` hits in the reranked-hit order. Reranker failures and
// malformed score lists come back as `EmbedError`.
Result<HeldHits, EmbedError> rerank_fuse(std::vector<OpenedAtom> candidates, const Reranker& reranker,
                                         std::string_view query_text, const RecallWeights& weights, int64_t anchor,
                                         const RerankStrategy& strategy, uint64_t k, const CancelFlag& cancel);

}  // namespace dz::mem
