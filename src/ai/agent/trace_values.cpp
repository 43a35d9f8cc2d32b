#include "ai/agent/trace_values.hpp"

#include <cmath>

namespace dz::ai {
namespace {

using json::JsonObject;
using json::JsonValue;

JsonValue text(std::string_view s) { return JsonValue::string(std::string(s)); }

std::optional<double> sound_cost(const std::optional<double>& cost) {
  if (cost && std::isfinite(*cost) && *cost >= 0.0) return *cost;
  return std::nullopt;
}

JsonValue optional_number(const std::optional<double>& value) {
  if (!value) return JsonValue::null();
  return JsonValue::from_double(*value).value_or(JsonValue::null());
}

JsonValue usage_value(const std::optional<llm::TokenUsage>& usage) {
  if (!usage) return JsonValue::null();
  JsonObject out;
  out.set("input_tokens", JsonValue::from_u64(usage->input_tokens));
  out.set("output_tokens", JsonValue::from_u64(usage->output_tokens));
  out.set("cost_usd", optional_number(sound_cost(usage->cost_usd)));
  return JsonValue::object(std::move(out));
}

JsonValue error_value(const RecordedError& error) {
  JsonObject out;
  switch (error.kind) {
    case RecordedError::Kind::UnsupportedRequest: out.set("kind", text("unsupported_request")); break;
    case RecordedError::Kind::Backend: out.set("kind", text("backend")); break;
    case RecordedError::Kind::Transport: out.set("kind", text("transport")); break;
    case RecordedError::Kind::Http:
      out.set("kind", text("http"));
      out.set("status", JsonValue::from_u64(error.status));
      out.set("retry_after", error.retry_after ? JsonValue::from_u64(*error.retry_after) : JsonValue::null());
      break;
  }
  out.set("message", text(error.message));
  return JsonValue::object(std::move(out));
}

}  // namespace

JsonValue trace_prompt_value(const ResolvedPrompt& prompt) {
  JsonObject out;
  out.set("node", text(prompt_id_name(prompt.id)));
  out.set("version", JsonValue::from_u64(prompt.version));
  out.set("hash", text(prompt.hash));
  out.set("source", text(prompt.source()));
  return JsonValue::object(std::move(out));
}

JsonValue trace_response_value(const RecordedCall& call) {
  JsonObject out;
  if (const RecordedError* error = call.error()) {
    out.set("error", error_value(*error));
  } else {
    const llm::CompletionResponse& response = *call.response();
    out.set("content", text(response.content));
    json::JsonArray calls;
    calls.reserve(response.tool_calls.size());
    for (const llm::ToolCall& tool_call : response.tool_calls) {
      JsonObject item;
      item.set("id", text(tool_call.id));
      item.set("name", text(tool_call.name));
      item.set("arguments", tool_call.arguments);
      calls.push_back(JsonValue::object(std::move(item)));
    }
    out.set("tool_calls", JsonValue::array(std::move(calls)));
    out.set("finish_reason", text(llm::finish_reason_debug_name(response.finish_reason)));
    out.set("usage", usage_value(response.usage));
  }
  out.set("attempt", JsonValue::from_u64(call.attempt));
  return JsonValue::object(std::move(out));
}

std::optional<double> trace_cost_usd(const RecordedCall& call) {
  if (const RecordedError* error = call.error()) {
    if (error->kind == RecordedError::Kind::UnsupportedRequest) return 0.0;
    return std::nullopt;
  }
  const auto& usage = call.response()->usage;
  if (!usage) return std::nullopt;
  return sound_cost(usage->cost_usd);
}

}  // namespace dz::ai
