// Trace eviction: the recorded LLM calls a policy selects are forgotten
// through the engine's forget core, immutable as they are; no other kind is
// ever touched. Guarded eviction: the engine's own policies, with a purge
// kept from wiping the records the graph's integrity rests on.
#include <optional>

#include "ai/graph/belief_graph.hpp"
#include "core/scoped_cancel.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/sealed/forget.hpp"

namespace dz::ai {

Result<uint64_t, GraphError> BeliefGraph::evict_traces(const TraceEvictionPolicy& policy) {
  core::DatabaseHandle& db = *engine_->database();
  const CancelFlag cancel = db.cancel_token();
  std::vector<mem::AtomHit> traces;
  {
    // A token tripped before the call stops the forget, not the read: a
    // policy that selects nothing still answers 0. A token tripped during
    // the read stops it as usual.
    std::optional<core::ScopedCancel> read_anyway;
    if (cancel.is_cancelled()) read_anyway.emplace(&db, CancelFlag::make());
    traces = DZ_TRY(read_kind_bounded("llm_trace", kTraceReadLimit));
  }
  const std::vector<int64_t> selected = select_traces_to_evict(policy, traces, mem::unix_now_micros());
  if (selected.empty()) return 0;
  if (cancel.is_cancelled()) return fail(GraphError(mem::MemoryError::interrupted()));
  const std::string name = mem::ascii_lowercase(region_);
  mem::RegionHandle handle = DZ_TRY(engine_->resolve_region(name));
  mem::ForgetOutcome done = DZ_TRY(mem::forget_atoms(*engine_, name, handle, selected, cancel));
  return done.rows_deleted;
}

namespace {

// Looked up in this order; the first one found refuses an unforced purge.
constexpr std::string_view kPurgeGuardedKinds[] = {"audit", "self_model", "verified_construction",
                                                    "verified_lemma"};

}  // namespace

Result<uint64_t, GraphError> BeliefGraph::evict_guarded(const mem::EvictionPolicy& policy, bool force) {
  if (policy.kind == mem::EvictionPolicy::Kind::PurgeRegion && !force) {
    for (std::string_view kind : kPurgeGuardedKinds) {
      std::optional<mem::AtomHit> found = DZ_TRY(mem::fetch_last(*engine_, region_, kind));
      if (found) return fail(GraphError::eviction_refused());
    }
  }
  return DZ_TRY(mem::evict(*engine_, region_, policy));
}

}  // namespace dz::ai
