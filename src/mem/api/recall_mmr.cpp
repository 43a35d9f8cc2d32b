#include <cmath>
#include <string>

#include "mem/api/recall_api.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/recall/attachment_checks.hpp"
#include "mem/recall/recall.hpp"

namespace dz::mem::api {

namespace {

// The checks both forms share, in their order: the token, the trade-off,
// the candidate count.
Result<void, MemoryError> check_mmr_request(const CancelFlag& cancel, uint64_t fetch_k, float lambda) {
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  if (!std::isfinite(lambda) || lambda < 0.0f || lambda > 1.0f)
    return fail(MemoryError::invalid_data("MMR lambda must be finite and between 0 and 1"));
  if (fetch_k > kMmrCandidateCeiling)
    return fail(MemoryError::work_limit_exceeded(kMmrCandidateCeiling, "MMR candidate count"));
  return {};
}

}  // namespace

Result<std::vector<AtomHit>, MemoryError> recall_mmr(MemoryEngine& engine, std::string_view region,
                                                     RecallQuery query, MmrParams mmr) {
  const CancelFlag cancel = engine.database()->cancel_token();
  DZ_CHECK(check_mmr_request(cancel, query.k, mmr.lambda));
  if (query.graph_expand) return fail(MemoryError::invalid_data("MMR recall does not support graph expansion"));
  if (mmr.k == 0 || query.k == 0) return std::vector<AtomHit>{};
  std::vector<AtomHit> hits = DZ_TRY(recall_core(engine, region, std::move(query), true, true, mmr, cancel));
  return finish_recall_hits(std::move(hits));
}

Result<void, MemoryError> preflight_mmr(MemoryEngine& engine, std::string_view region_name, uint64_t k,
                                        uint64_t fetch_k, float lambda) {
  const CancelFlag cancel = engine.database()->cancel_token();
  DZ_CHECK(check_mmr_request(cancel, fetch_k, lambda));
  if (k == 0 || fetch_k == 0) return {};
  const std::string name = ascii_lowercase(region_name);
  const RegionHandle region = DZ_TRY(engine.resolve_region(name));
  DZ_CHECK(check_mmr_bounds(region, fetch_k, k));
  DZ_TRY(check_attached(engine, name, region, cancel));
  return {};
}

}  // namespace dz::mem::api
