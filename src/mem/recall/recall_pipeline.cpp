// The recall pipeline: every recall form runs these steps in this order.
#include <cmath>

#include "core/pins.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/atoms/write_frame.hpp"
#include "mem/engine/memory_shared.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/limits/read_limits.hpp"
#include "mem/recall/atom_access_table.hpp"
#include "mem/recall/attachment_checks.hpp"
#include "mem/recall/candidate_details.hpp"
#include "mem/recall/candidates.hpp"
#include "mem/recall/fusion.hpp"
#include "mem/recall/graph_expansion.hpp"
#include "mem/recall/held_hits.hpp"
#include "mem/recall/keyword_scoring.hpp"
#include "mem/recall/mmr_selection.hpp"
#include "mem/recall/plain_term_counts.hpp"
#include "mem/recall/pool_row_charges.hpp"
#include "mem/recall/recall.hpp"
#include "mem/recall/rerank_fuse.hpp"
#include "mem/recall/sealed_window_dispatch.hpp"
#include "sql/connection/read_budget.hpp"

namespace dz::mem {
namespace {

constexpr uint64_t kMmrVectorBytes = 16777216;
constexpr uint64_t kMmrSimilarityComponents = 67108864;

}  // namespace

Result<void, MemoryError> check_mmr_bounds(const RegionHandle& region, uint64_t n, uint64_t m) {
  if (region.metric != EmbeddingMetric::Cosine) {
    return fail(MemoryError::invalid_data("MMR recall currently requires a cosine region"));
  }
  const uint64_t d = region.dim;
  uint64_t bytes;
  if (__builtin_mul_overflow(n, d, &bytes) || __builtin_mul_overflow(bytes, uint64_t{4}, &bytes)) {
    return fail(MemoryError::mmr_vector_size_overflow_error());
  }
  if (bytes > kMmrVectorBytes) {
    return fail(MemoryError::work_limit_exceeded(kMmrVectorBytes, "MMR candidate-vector bytes"));
  }
  uint64_t work;
  if (__builtin_mul_overflow(n, std::min(n, m), &work) || __builtin_mul_overflow(work, d, &work)) {
    return fail(MemoryError::mmr_work_overflow_error());
  }
  if (work > kMmrSimilarityComponents) {
    return fail(MemoryError::work_limit_exceeded(kMmrSimilarityComponents, "MMR similarity components"));
  }
  return {};
}

namespace {

Result<void, MemoryError> check_weights(const RecallWeights& w) {
  const std::pair<float, const char*> named[] = {
      {w.semantic, "semantic"}, {w.keyword, "keyword"}, {w.recency, "recency"}, {w.importance, "importance"}};
  for (auto [value, label] : named) {
    if (!std::isfinite(value)) {
      return fail(MemoryError::invalid_data(std::string("recall fusion weight '") + label + "' must be finite"));
    }
  }
  float negative = 0.0f, positive = 0.0f;
  for (auto [value, label] : named) {
    negative = negative + std::fmin(value, 0.0f);
    positive = positive + std::fmax(value, 0.0f);
  }
  if (!std::isfinite(negative) || std::isinf(positive)) {
    return fail(MemoryError::invalid_data("recall fusion weights exceed the finite score range"));
  }
  return {};
}

// The pool of an encrypted region, read under the engine lock: the sealed
// window opens atoms with their per-atom keys, read only there.
Result<SealedPool, MemoryError> with_live_sealed_read(MemoryEngine& engine, const std::string& name,
                                                      const RegionHandle& region, const RecallQuery& query,
                                                      std::span<const float> query_vector, uint64_t pool,
                                                      const CancelFlag& cancel) {
  EngineLockGuard guard = engine.lock_engine();
  auto out = [&]() -> Result<SealedPool, MemoryError> {
    auto conn = DZ_TRY(engine.connect());
    DZ_CHECK(engine.revalidate_region(*conn, region, name, false));
    const SealedWindowRequest request{query_vector, query.kinds,
                                      query.payload_filter ? &*query.payload_filter : nullptr,
                                      query.include_superseded,
                                      !query_terms(query.text ? std::optional<std::string_view>(*query.text)
                                                              : std::nullopt)
                                           .empty()};
    return sealed_window_dispatch(
        query, pool,
        [&](uint64_t window) {
          return sealed_window_candidates(engine, region, request, *conn, guard, window, cancel);
        },
        cancel);
  }();
  if (!out) engine.defer_detach_on_not_found(name, region.region_id, out.error(), guard);
  return out;
}

Result<CandidatePool, MemoryError> plain_candidates(MemoryEngine& engine, const std::string& name,
                                                    const RegionHandle& region, const RecallQuery& query,
                                                    std::span<const float> query_vector, const CancelFlag& cancel) {
  CandidateStatement statement = DZ_TRY(build_candidate_statement(region, query, query_vector, unix_now_micros()));
  CandidatePool pool = DZ_TRY(fetch_recall_candidates(engine, name, region, statement, cancel));
  DZ_CHECK(check_cancel(cancel));
  {
    QueryTerms terms = query_terms(query.text ? std::optional<std::string_view>(*query.text) : std::nullopt);
    DZ_CHECK(plain_keyword_scores(*engine.database(), region, pool.candidates, terms, cancel));
  }
  DZ_CHECK(check_cancel(cancel));
  return pool;
}

// Below this highest atom id a region holds fewer atoms: its pool is too
// small for leaving fields out to pay for the statement that reads them.
constexpr int64_t kNarrowPoolMinAtomId = 1024;

// Whether a plaintext recall ranks a narrow pool: with no reranker to read
// every candidate's fields, few enough hits to read their fields by one
// statement, and a region that may hold a large pool.
bool ranks_narrow_pool(const RegionHandle& region, const RecallQuery& query, bool reranks) {
  return !reranks && query.k <= kMaxCandidateDetails && region.max_atom_id &&
         region.max_atom_id->load() >= kNarrowPoolMinAtomId;
}

// Under a rows-read limit a narrow pool charges what the whole pool would:
// its statement reads the same rows, each row is charged its stored fields'
// sizes (`charge_narrow_pool_rows`), and what it reads besides (texts, the
// hits' fields) is read outside the SQL read budget, which a whole pool
// never charges for them.
bool under_rows_limit() { return read_limit_current(ReadLimitKind::RowsRead) != nullptr; }

// The ranked hits of a plaintext region from a narrow pool: the pool carries
// what ranking reads of every candidate (id, importance, creation time,
// distance), keyword counts are kept by id between recalls (texts are read
// only for atoms not counted since the atom table last changed; under a SQL
// read budget the pool carries them), and only the hits' other fields are
// read, after fusion. None when the atom
// table changed between the two reads: the caller ranks a whole pool.
Result<std::optional<HeldHits>, MemoryError> narrow_ranked_hits(MemoryEngine& engine, const std::string& name,
                                                                const RegionHandle& region, const RecallQuery& query,
                                                                std::span<const float> query_vector,
                                                                const CancelFlag& cancel) {
  CandidateStatement statement = DZ_TRY(build_candidate_statement(region, query, query_vector, unix_now_micros()));
  NarrowCandidatePool narrow = DZ_TRY(fetch_narrow_recall_candidates(engine, name, region, statement, cancel));
  std::vector<NarrowCandidate>& candidates = narrow.pool.candidates;
  DZ_CHECK(check_cancel(cancel));
  {
    QueryTerms terms = query_terms(query.text ? std::optional<std::string_view>(*query.text) : std::nullopt);
    const AtomTextReader read_texts = [&](std::span<const int64_t> ids) {
      std::optional<sql::ReadBudgetScope> unbudgeted;
      if (under_rows_limit()) unbudgeted.emplace(nullptr);
      return read_candidate_texts(engine, name, region, narrow.atom_table_state, ids, cancel);
    };
    if (statement.narrow_has_text) {
      DZ_CHECK(plain_keyword_scores(*engine.database(), region, candidates, terms, cancel));
    } else if (!DZ_TRY(plain_keyword_scores_by_id(*engine.database(), region, narrow.atom_table_state,
                                                  narrow.text_column, candidates, terms, read_texts, cancel))) {
      return std::optional<HeldHits>();
    }
  }
  DZ_CHECK(check_cancel(cancel));
  const int64_t anchor = query.as_of_micros ? *query.as_of_micros : unix_now_micros();
  const FusedOrder ranked = best_fused_candidates(candidates, query.weights, anchor, query.k);
  DZ_CHECK(check_cancel(cancel));
  // Only the hits are opened: the pool's other candidates have nothing to
  // read or wipe.
  std::vector<OpenedAtom> opened(ranked.best.size());
  std::vector<OpenedAtom*> chosen;
  chosen.reserve(opened.size());
  for (size_t j = 0; j < opened.size(); ++j) {
    open_narrow_candidate(candidates[ranked.best[j]], opened[j]);
    chosen.push_back(&opened[j]);
  }
  {
    std::optional<sql::ReadBudgetScope> unbudgeted;
    if (under_rows_limit()) unbudgeted.emplace(nullptr);
    if (!DZ_TRY(read_candidate_details(engine, name, region, narrow.atom_table_state, chosen, cancel))) {
      return std::optional<HeldHits>();
    }
  }
  if (under_rows_limit() &&
      !DZ_TRY(charge_narrow_pool_rows(engine, name, region, narrow.atom_table_state, candidates, cancel))) {
    return std::optional<HeldHits>();
  }
  HeldHits held;
  held.hits().reserve(opened.size());
  for (size_t j = 0; j < opened.size(); ++j) {
    held.hits().push_back(hit_from_candidate(opened[j], ranked.fused[ranked.best[j]]));
  }
  DZ_CHECK(check_cancel(cancel));
  return std::optional<HeldHits>(std::move(held));
}

Result<HeldHits, MemoryError> rerank_candidates(MemoryEngine& engine, const std::string& name,
                                                const RegionHandle& region, std::vector<OpenedAtom> candidates,
                                                const RerankerSetting& setting, const RecallQuery& query,
                                                int64_t anchor, const CancelFlag& cancel) {
  DZ_CHECK(check_cancel(cancel));
  std::vector<int64_t> ids;
  ids.reserve(candidates.size());
  for (const OpenedAtom& c : candidates) ids.push_back(c.id);
  auto ranked = [&]() -> Result<HeldHits, MemoryError> {
    std::optional<core::AtomPinGuard> pins = DZ_TRY(pin_rerank_candidates(engine, name, region, ids));
    DZ_CHECK(check_cancel(cancel));
    auto out = rerank_fuse(std::move(candidates), *setting.reranker, *query.text, query.weights, anchor,
                           setting.strategy, query.k, cancel);
    if (!out) return fail(memory_error_from_rerank(std::move(out).error()));
    return std::move(*out);
  }();
  // A token tripped while the reranker ran wins over whatever it answered.
  DZ_CHECK(check_cancel(cancel));
  return ranked;
}

// The ranked hits of an encrypted region: the window's candidates are
// ranked as the slim records they are, and only the hits are opened (every
// candidate when a reranker reads their texts).
Result<HeldHits, MemoryError> sealed_pool_hits(MemoryEngine& engine, const std::string& name,
                                               const RegionHandle& region, const RecallQuery& query,
                                               std::span<const float> query_vector,
                                               const std::optional<RerankerSetting>& reranker,
                                               const CancelFlag& cancel) {
  SealedPool pool =
      DZ_TRY(with_live_sealed_read(engine, name, region, query, query_vector, recall_pool_size(query.k), cancel));
  DZ_CHECK(check_cancel(cancel));
  const int64_t anchor = query.as_of_micros ? *query.as_of_micros : unix_now_micros();
  HeldHits hits;
  if (!reranker || !query.text) {
    const FusedOrder ranked = best_fused_candidates(pool.candidates, query.weights, anchor, query.k);
    hits.hits().reserve(ranked.best.size());
    for (size_t i : ranked.best) {
      OpenedAtom opened;
      open_sealed_candidate(pool.candidates[i], opened);
      hits.hits().push_back(hit_from_candidate(opened, ranked.fused[i]));
    }
    DZ_CHECK(check_cancel(cancel));
  } else {
    std::vector<OpenedAtom> opened(pool.candidates.size());
    for (size_t i = 0; i < opened.size(); ++i) open_sealed_candidate(pool.candidates[i], opened[i]);
    hits = DZ_TRY(rerank_candidates(engine, name, region, std::move(opened), *reranker, query, anchor, cancel));
  }
  // Every hit holds its own copy of what it took from a cache.
  pool.content.reset();
  return hits;
}

// The ranked hits from a plaintext region's full candidate statement.
Result<HeldHits, MemoryError> whole_pool_hits(MemoryEngine& engine, const std::string& name,
                                              const RegionHandle& region, const RecallQuery& query,
                                              std::span<const float> query_vector,
                                              const std::optional<RerankerSetting>& reranker,
                                              const CancelFlag& cancel) {
  CandidatePool pool = DZ_TRY(plain_candidates(engine, name, region, query, query_vector, cancel));
  const int64_t anchor = query.as_of_micros ? *query.as_of_micros : unix_now_micros();
  HeldHits hits;
  if (!reranker || !query.text) {
    hits = rank_fused_candidates(std::move(pool.candidates), query.weights, anchor, query.k);
    DZ_CHECK(check_cancel(cancel));
  } else {
    hits = DZ_TRY(
        rerank_candidates(engine, name, region, std::move(pool.candidates), *reranker, query, anchor, cancel));
  }
  pool.content.reset();
  return hits;
}

// Written behind once enough accesses wait; a failed flush fails nothing
// and keeps its entries for the next one.
void flush_access_when_due(MemoryEngine& engine) {
  AtomAccessTable& table = engine.memory_shared()->atom_access;
  if (table.unflushed_count() < kAtomAccessFlushThreshold) return;
  (void)flush_atom_access(engine.database());
}

}  // namespace

Result<std::vector<float>, MemoryError> embed_query(const Embedder& embedder, std::string_view text,
                                                    const CancelFlag& cancel) {
  const std::string_view texts[] = {text};
  auto vectors = embedder.embed_queries_with_cancel(texts, cancel);
  if (!vectors) {
    // An embedder that gave up because the recall's own token tripped
    // reports the cancellation, as every other stage does.
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    return fail(memory_error_from_embed(std::move(vectors).error()));
  }
  if (vectors->empty()) return fail(MemoryError::invalid_data("embedder returned no vector"));
  return std::move(vectors->front());
}

Result<std::vector<AtomHit>, MemoryError> record_recall_access(MemoryEngine& engine, int64_t region_id,
                                                               std::vector<AtomHit> hits, bool record,
                                                               const CancelFlag& cancel) {
  HeldHits held(std::move(hits));
  DZ_CHECK(check_cancel(cancel));
  if (!record) return std::move(held).release();
  std::vector<int64_t> ids;
  ids.reserve(held.size());
  for (const AtomHit& h : held.hits()) ids.push_back(h.id);
  if (!engine.memory_shared()->atom_access.record(region_id, ids, unix_now_micros(), cancel)) {
    return fail(MemoryError::interrupted());
  }
  return std::move(held).release();
}

Result<std::vector<AtomHit>, MemoryError> finish_recall_hits(std::vector<AtomHit> hits) {
  HeldHits held(std::move(hits));
  for (const AtomHit& h : held.hits()) {
    DZ_CHECK(read_limit_charge_payload(ReadLimitKind::ReturnedItems, h.kind.size(), h.text.size(), h.payload));
  }
  return std::move(held).release();
}

Result<std::vector<AtomHit>, MemoryError> recall_core(MemoryEngine& engine, std::string_view region_name,
                                                      RecallQuery query, bool use_reranker, bool record_access,
                                                      std::optional<MmrParams> mmr, const CancelFlag& cancel) {
  const std::string name = ascii_lowercase(region_name);
  const RegionHandle region = DZ_TRY(engine.resolve_region(name));
  if (query.k == 0) return std::vector<AtomHit>{};
  if (mmr) DZ_CHECK(check_mmr_bounds(region, query.k, mmr->k));
  const core::RegionPin pin = DZ_TRY(check_attached(engine, name, region, cancel));
  DZ_CHECK(check_weights(query.weights));

  std::optional<RerankerSetting> reranker;
  if (use_reranker) {
    reranker = engine.reranker_setting();
    if (reranker && reranker->strategy.kind == RerankStrategy::Kind::Rrf) {
      DZ_CHECK(check_rrf_constant(reranker->strategy.rrf_k));
    }
  }

  std::vector<float> query_vector;
  if (query.embedding) {
    query_vector = *query.embedding;
  } else if (query.text) {
    DZ_CHECK(check_cancel(cancel));
    query_vector = DZ_TRY(embed_query(*region.embedder, *query.text, cancel));
  } else {
    return fail(MemoryError::invalid_data("recall requires either text or embedding"));
  }
  DZ_CHECK(check_embedding_finite(name, region.dim, query_vector, "query"));

  std::optional<HeldHits> narrow;
  const bool tried_narrow = !region.encrypted() && ranks_narrow_pool(region, query, reranker && query.text);
  if (tried_narrow) narrow = DZ_TRY(narrow_ranked_hits(engine, name, region, query, query_vector, cancel));
  HeldHits hits;
  if (narrow) {
    hits = std::move(*narrow);
  } else {
    // A narrow pool that a write overtook has charged the SQL read budget
    // for its statement, which read the rows the whole pool reads again.
    std::optional<sql::ReadBudgetScope> unbudgeted;
    if (tried_narrow && under_rows_limit()) unbudgeted.emplace(nullptr);
    hits = region.encrypted()
               ? DZ_TRY(sealed_pool_hits(engine, name, region, query, query_vector, reranker, cancel))
               : DZ_TRY(whole_pool_hits(engine, name, region, query, query_vector, reranker, cancel));
  }

  if (mmr) {
    hits = DZ_TRY(select_mmr(engine, name, region, std::move(hits), mmr->lambda, query_vector, mmr->k, cancel));
  }

  if (query.graph_expand) {
    std::vector<int64_t> seeds;
    seeds.reserve(hits.size());
    for (const AtomHit& h : hits.hits()) seeds.push_back(h.id);
    std::vector<AtomHit> expanded = DZ_TRY(expanded_hits(engine, name, region, query.kinds, query.payload_filter,
                                                         seeds, *query.graph_expand, cancel));
    HeldHits held_expanded(std::move(expanded));
    DZ_CHECK(check_cancel(cancel));
    const absl::flat_hash_set<int64_t> seen(seeds.begin(), seeds.end());
    for (AtomHit& h : held_expanded.hits()) {
      if (!seen.contains(h.id)) hits.hits().push_back(std::move(h));
    }
  }

  std::vector<AtomHit> out =
      DZ_TRY(record_recall_access(engine, region.region_id, std::move(hits).release(), record_access, cancel));
  if (record_access) flush_access_when_due(engine);
  return out;
}

Result<std::vector<AtomHit>, MemoryError> recall(MemoryEngine& engine, std::string_view region, RecallQuery query) {
  const CancelFlag cancel = engine.database()->cancel_token();
  DZ_CHECK(check_cancel(cancel));
  std::vector<AtomHit> hits =
      DZ_TRY(recall_core(engine, region, std::move(query), true, true, std::nullopt, cancel));
  return finish_recall_hits(std::move(hits));
}

}  // namespace dz::mem
