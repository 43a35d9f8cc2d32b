// Fusion of the four ranking signals into one score per candidate, and every
// order in which recall sorts candidates and hits. All arithmetic is in f32
// in the grouping written below, so scores agree to the last bit across
// builds; the build never contracts a*b+c into a fused multiply-add.
//
// Float keys sort in one total order: NaN above every number and equal to
// itself, -0 equal to +0. The stable sorts need a strict weak order, which
// "NaN ties with everything" is not.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "mem/atoms/atom_records.hpp"
#include "mem/recall/held_hits.hpp"
#include "mem/recall/opened_atom.hpp"
#include "mem/recall/recall_query.hpp"

namespace dz::mem {

// -1, 0 or 1 as `a` sorts below, with or above `b` in the total order.
int compare_scores(float a, float b);

// One fused score per candidate, in candidate order: min-max normalised
// semantic closeness and importance, keyword score over the pool's best,
// and a 30-day half-life of the age at `anchor` (microseconds).
std::vector<float> fuse_linear(std::span<const OpenedAtom> candidates, const RecallWeights& weights, int64_t anchor);

// rank[i]: the position of entry i when sorted by score descending, ties to
// the lower index (the best score gets 0).
std::vector<uint64_t> argsort_scores(std::span<const float> scores);

// Indexes 0..n-1 in the score-index order.
std::vector<size_t> score_index_order(std::span<const float> scores);

// Hits after reranking: relevance descending (present before absent), then
// id ascending.
void sort_reranked_hits(std::vector<AtomHit>& hits);
// Expanded hits paired with their depth: depth ascending, then id.
void sort_by_graph_depth(std::vector<std::pair<uint64_t, AtomHit>>& hits);

// The hit of a candidate: its stored fields moved over, relevance and
// distance set, no graph depth.
AtomHit hit_from_candidate(OpenedAtom& candidate, float relevance);

// Every candidate's fused score, and the indexes of the best `n` candidates
// in the fused-hit order (see rank_fused_candidates).
struct FusedOrder {
  std::vector<float> fused;
  std::vector<size_t> best;
};
FusedOrder best_fused_candidates(std::span<const OpenedAtom> candidates, const RecallWeights& weights, int64_t anchor,
                                 uint64_t n);
FusedOrder best_fused_candidates(std::span<const NarrowCandidate> candidates, const RecallWeights& weights,
                                 int64_t anchor, uint64_t n);
FusedOrder best_fused_candidates(std::span<const SealedCandidate> candidates, const RecallWeights& weights,
                                 int64_t anchor, uint64_t n);

// The best `n` hits by fused score in the fused-hit order: relevance
// descending, then, when the semantic weight is positive, a hit with a
// distance before one without, then id ascending.
HeldHits rank_fused_candidates(std::vector<OpenedAtom> candidates, const RecallWeights& weights, int64_t anchor,
                               uint64_t n);

}  // namespace dz::mem
