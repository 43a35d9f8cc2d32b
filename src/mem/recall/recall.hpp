// Recall: the k atoms of a region most relevant to a text and/or a vector.
// One routine, `recall_core`, runs every form: the plain recall, the MMR
// form and memory evolution's neighbour search. It finds and pins the
// region, checks the request, obtains the query vector, reads a candidate
// pool (the nearest atoms by one SQL top-k, or the sealed window of an
// encrypted region), scores keywords, fuses or reranks, keeps the best k,
// optionally diversifies and expands along edges, and records the access.
//
// Requires (every operation): neither the engine lock nor the memory write
// lock held by the caller; no lock is held while the embedder or the
// reranker runs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "mem/atoms/atom_records.hpp"
#include "mem/embed/embedder.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/error/memory_error.hpp"
#include "mem/recall/recall_query.hpp"

namespace dz::mem {

// The plain recall: hits in rank order (ranked hits, then expanded ones),
// recorded in the access table and charged as returned items.
Result<std::vector<AtomHit>, MemoryError> recall(MemoryEngine& engine, std::string_view region, RecallQuery query);

// The pipeline behind every recall; hits are not yet charged as returned
// items (`finish_recall_hits`). With `mmr`, the request's `k` is the
// candidate count and the region must be cosine. `record_access` false
// leaves the access table alone.
Result<std::vector<AtomHit>, MemoryError> recall_core(MemoryEngine& engine, std::string_view region,
                                                      RecallQuery query, bool use_reranker, bool record_access,
                                                      std::optional<MmrParams> mmr, const CancelFlag& cancel);

// Charges each hit as a returned item; the first refusal drops all hits
// (scrubbed) and returns the read-limit error.
Result<std::vector<AtomHit>, MemoryError> finish_recall_hits(std::vector<AtomHit> hits);

// The query vector of `text` (the embedder's query form).
Result<std::vector<float>, MemoryError> embed_query(const Embedder& embedder, std::string_view text,
                                                    const CancelFlag& cancel);

// Records one access of each hit in the database's access table (unless
// `record` is false). A tripped token drops the hits.
Result<std::vector<AtomHit>, MemoryError> record_recall_access(MemoryEngine& engine, int64_t region_id,
                                                               std::vector<AtomHit> hits, bool record,
                                                               const CancelFlag& cancel);

// ---- profile and provenance ----

struct MemoryProfile {
  std::vector<AtomHit> atoms;
  std::vector<MemoryEdge> edges;  // among the hits, in edge order
  bool edges_truncated = false;
};

// A recall plus the live edges that run between its hits, at most
// `edge_limit` of them.
Result<MemoryProfile, MemoryError> profile(MemoryEngine& engine, std::string_view region, RecallQuery query,
                                           uint64_t edge_limit);

// The most pairs a provenance read returns: one more than the callers'
// response limit, so they can see an overflow.
inline constexpr uint64_t kProvenanceEdgeLimit = 10001;

// The (atom, source) pairs of the "derived_from" edges that start at the
// given atoms and end at live atoms of the region, in edge order.
Result<std::vector<std::pair<int64_t, int64_t>>, MemoryError> provenance_edges(MemoryEngine& engine,
                                                                               std::string_view region,
                                                                               std::span<const int64_t> atom_ids);

}  // namespace dz::mem
