// Trace eviction: the recorded LLM calls a policy selects are forgotten
// through the engine's forget core, immutable as they are; no other kind is
// ever touched.
#include "ai/graph/belief_graph.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/sealed/forget.hpp"

namespace dz::ai {

Result<uint64_t, GraphError> BeliefGraph::evict_traces(const TraceEvictionPolicy& policy) {
  std::vector<mem::AtomHit> traces = DZ_TRY(read_kind_bounded("llm_trace", kTraceReadLimit));
  const std::vector<int64_t> selected = select_traces_to_evict(policy, traces, mem::unix_now_micros());
  if (selected.empty()) return 0;
  const CancelFlag cancel = engine_->database()->cancel_token();
  if (cancel.is_cancelled()) return fail(GraphError(mem::MemoryError::interrupted()));
  const std::string name = mem::ascii_lowercase(region_);
  mem::RegionHandle handle = DZ_TRY(engine_->resolve_region(name));
  mem::ForgetOutcome done = DZ_TRY(mem::forget_atoms(*engine_, name, handle, selected, cancel));
  return done.rows_deleted;
}

}  // namespace dz::ai
