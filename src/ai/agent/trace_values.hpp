// The JSON values an LLM call's trace atom stores: the prompt that drove the
// call, the response (or the recorded failure), and the call's cost. The
// replay client reads the response value back, so its shape is what makes a
// recorded run reproducible.
#pragma once

#include <optional>

#include "ai/agent/recorded_call.hpp"
#include "ai/prompts/prompt_library.hpp"
#include "json/json_value.hpp"

namespace dz::ai {

// {"node", "version", "hash", "source"}.
json::JsonValue trace_prompt_value(const ResolvedPrompt& prompt);

// {"content", "tool_calls", "finish_reason", "usage", "attempt"} for an
// answer; {"error", "attempt"} for a failure.
json::JsonValue trace_response_value(const RecordedCall& call);

// The answer's cost when it is known and sound; 0.0 for a request the client
// refused before sending; absent otherwise.
std::optional<double> trace_cost_usd(const RecordedCall& call);

}  // namespace dz::ai
