#include "ai/agent/trace_persistence.hpp"

#include "ai/agent/trace_values.hpp"
#include "llm/lib/canonical.hpp"

namespace dz::ai {
namespace {

// The failure of a batch's write at call `confirmed`: every call of the batch
// handed back with its request hash and the batch's prompt.
AiError persist_failure(RunUsage& usage, RunClock::time_point start, std::vector<RecordedCall> batch,
                        GraphError error, size_t confirmed, const ResolvedPrompt& prompt) {
  refresh_wall(usage, start);
  TracePersistFailure failure{usage, {}, std::move(error), confirmed};
  failure.retained.reserve(batch.size());
  for (RecordedCall& kept : batch) {
    std::string kept_hash = llm::completion_request_hash(kept.model_id, kept.request);
    failure.retained.push_back(RetainedTrace{std::move(kept), std::move(kept_hash), prompt});
  }
  return AiError::trace_persist(std::move(failure));
}

}  // namespace

Result<void, AiError> persist_llm_traces(BeliefGraph& graph, RunUsage& usage, RunClock::time_point start,
                                         std::vector<RecordedCall> batch, const ResolvedPrompt& prompt) {
  for (const RecordedCall& call : batch) account(usage, call);
  return write_llm_traces(graph, usage, start, std::move(batch), prompt);
}

Result<void, AiError> write_llm_traces(BeliefGraph& graph, RunUsage& usage, RunClock::time_point start,
                                       std::vector<RecordedCall> batch, const ResolvedPrompt& prompt) {
  json::JsonValue prompt_value = trace_prompt_value(prompt);
  for (size_t i = 0; i < batch.size(); ++i) {
    const RecordedCall& call = batch[i];
    std::string hash = llm::completion_request_hash(call.model_id, call.request);
    auto written = graph.record_llm_call(hash, call.model_id, trace_response_value(call), trace_cost_usd(call),
                                         &prompt_value);
    if (!written) return fail(persist_failure(usage, start, std::move(batch), std::move(written).error(), i, prompt));
  }
  return {};
}

Result<void, AiError> write_llm_trace_then_set_status(BeliefGraph& graph, RunUsage& usage,
                                                      RunClock::time_point start, RecordedCall call,
                                                      const ResolvedPrompt& prompt, int64_t task, TaskStatus status) {
  json::JsonValue prompt_value = trace_prompt_value(prompt);
  std::string hash = llm::completion_request_hash(call.model_id, call.request);
  auto written = graph.record_llm_call_then_set_status(hash, call.model_id, trace_response_value(call),
                                                       trace_cost_usd(call), &prompt_value, task, status);
  if (!written) {
    std::vector<RecordedCall> batch;
    batch.push_back(std::move(call));
    return fail(persist_failure(usage, start, std::move(batch), std::move(written).error(), 0, prompt));
  }
  if (!written->status) return fail(AiError::graph(std::move(written->status).error()));
  return {};
}

}  // namespace dz::ai
