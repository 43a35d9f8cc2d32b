#include "ai/agent/trace_persistence.hpp"

#include "ai/agent/trace_values.hpp"
#include "llm/lib/canonical.hpp"

namespace dz::ai {

Result<void, AiError> persist_llm_traces(BeliefGraph& graph, RunUsage& usage, RunClock::time_point start,
                                         std::vector<RecordedCall> batch, const ResolvedPrompt& prompt) {
  for (const RecordedCall& call : batch) account(usage, call);
  json::JsonValue prompt_value = trace_prompt_value(prompt);
  for (size_t i = 0; i < batch.size(); ++i) {
    const RecordedCall& call = batch[i];
    std::string hash = llm::completion_request_hash(call.model_id, call.request);
    auto written = graph.record_llm_call(hash, call.model_id, trace_response_value(call), trace_cost_usd(call),
                                         &prompt_value);
    if (written) continue;
    refresh_wall(usage, start);
    TracePersistFailure failure{usage, {}, std::move(written).error(), i};
    failure.retained.reserve(batch.size());
    for (RecordedCall& kept : batch) {
      std::string kept_hash = llm::completion_request_hash(kept.model_id, kept.request);
      failure.retained.push_back(RetainedTrace{std::move(kept), std::move(kept_hash), prompt});
    }
    return fail(AiError::trace_persist(std::move(failure)));
  }
  return {};
}

}  // namespace dz::ai
