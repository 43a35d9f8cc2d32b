// Writing a batch of recorded LLM calls as trace atoms. The whole batch is
// accounted in the run's usage before anything is written, so a failed write
// never hides tokens or cost the run spent; a failure hands every call of
// the batch back so the caller can write the missing traces later.
#pragma once

#include <vector>

#include "ai/agent/ai_error.hpp"
#include "ai/agent/recorded_call.hpp"
#include "ai/budget/run_usage.hpp"
#include "ai/graph/belief_graph.hpp"
#include "ai/prompts/prompt_library.hpp"
#include "base/result.hpp"

namespace dz::ai {

Result<void, AiError> persist_llm_traces(BeliefGraph& graph, RunUsage& usage, RunClock::time_point start,
                                         std::vector<RecordedCall> batch, const ResolvedPrompt& prompt);

// persist_llm_traces for a batch already accounted.
Result<void, AiError> write_llm_traces(BeliefGraph& graph, RunUsage& usage, RunClock::time_point start,
                                       std::vector<RecordedCall> batch, const ResolvedPrompt& prompt);

// The trace of one call already accounted, then the task's status change, in
// one write. A failed trace fails as write_llm_traces does (nothing of the
// status is written); a status change refused after the trace was stored is
// returned as the graph's error, the trace kept.
Result<void, AiError> write_llm_trace_then_set_status(BeliefGraph& graph, RunUsage& usage,
                                                      RunClock::time_point start, RecordedCall call,
                                                      const ResolvedPrompt& prompt, int64_t task, TaskStatus status);

}  // namespace dz::ai
