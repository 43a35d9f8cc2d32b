#include "ai/agent/replay_client.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "json/json_number.hpp"
#include "llm/lib/canonical.hpp"

namespace dz::ai {
namespace {

using json::JsonObject;
using json::JsonValue;

const JsonValue* member(const JsonValue& value, std::string_view key) {
  return value.is_object() ? value.as_object().find(key) : nullptr;
}

const std::string* string_member(const JsonValue& value, std::string_view key) {
  const JsonValue* found = member(value, key);
  return found && found->is_string() ? &found->as_string() : nullptr;
}

std::optional<uint64_t> unsigned_member(const JsonValue& value, std::string_view key) {
  const JsonValue* found = member(value, key);
  if (!found || !found->is_number()) return std::nullopt;
  return json::read_u64_text(found->number_text());
}

llm::LlmClientError recorded_failure(const JsonValue& error) {
  const std::string* message = string_member(error, "message");
  std::string text = message ? *message : "recorded provider failure";
  const std::string* kind = string_member(error, "kind");
  if (!kind) return llm::LlmClientError::backend(std::move(text));
  if (*kind == "http") {
    std::optional<uint64_t> status = unsigned_member(error, "status");
    uint16_t code = status && *status < 65536 ? static_cast<uint16_t>(*status) : 0;
    return llm::LlmClientError::http(code, std::move(text), unsigned_member(error, "retry_after"));
  }
  if (*kind == "transport") return llm::LlmClientError::transport(std::move(text));
  if (*kind == "unsupported_request") return llm::LlmClientError::unsupported(std::move(text));
  return llm::LlmClientError::backend(std::move(text));
}

llm::FinishReason recorded_finish_reason(const JsonValue& answer) {
  const std::string* name = string_member(answer, "finish_reason");
  if (!name) return llm::FinishReason::Stop;
  for (llm::FinishReason reason : {llm::FinishReason::Length, llm::FinishReason::ToolUse, llm::FinishReason::Refusal,
                                   llm::FinishReason::ContentFilter, llm::FinishReason::Error}) {
    if (*name == llm::finish_reason_debug_name(reason)) return reason;
  }
  return llm::FinishReason::Stop;
}

std::optional<llm::TokenUsage> recorded_usage(const JsonValue& answer) {
  const JsonValue* usage = member(answer, "usage");
  if (!usage || !usage->is_object() || usage->as_object().empty()) return std::nullopt;
  std::optional<uint64_t> input = unsigned_member(*usage, "input_tokens");
  std::optional<uint64_t> output = unsigned_member(*usage, "output_tokens");
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  if (!input || !output || *input > kMax || *output > kMax) return std::nullopt;
  llm::TokenUsage out{static_cast<uint32_t>(*input), static_cast<uint32_t>(*output), std::nullopt};
  if (const JsonValue* cost = usage->as_object().find("cost_usd"); cost && cost->is_number()) {
    std::optional<double> value = json::read_double_text(cost->number_text());
    if (value && std::isfinite(*value) && !(*value < 0.0)) out.cost_usd = *value;
  }
  return out;
}

std::vector<llm::ToolCall> recorded_tool_calls(const JsonValue& answer) {
  std::vector<llm::ToolCall> calls;
  const JsonValue* list = member(answer, "tool_calls");
  if (!list || !list->is_array()) return calls;
  for (const JsonValue& item : list->as_array()) {
    const std::string* id = string_member(item, "id");
    const std::string* name = string_member(item, "name");
    if (!id || !name) continue;
    const JsonValue* arguments = item.as_object().find("arguments");
    calls.push_back(llm::ToolCall{*id, *name, arguments ? *arguments : JsonValue::null()});
  }
  return calls;
}

}  // namespace

Result<llm::CompletionResponse, llm::LlmClientError> replayed_outcome(const JsonValue& recorded) {
  if (!recorded.is_object()) return llm::CompletionResponse{};
  if (const JsonValue* error = recorded.as_object().find("error")) return fail(recorded_failure(*error));
  llm::CompletionResponse response;
  if (const std::string* content = string_member(recorded, "content")) response.content = *content;
  response.tool_calls = recorded_tool_calls(recorded);
  response.finish_reason = recorded_finish_reason(recorded);
  response.usage = recorded_usage(recorded);
  return response;
}

ReplayClient::ReplayClient(std::string model_id, std::vector<std::pair<std::string, JsonValue>> recordings)
    : model_id_(std::move(model_id)) {
  recordings_.reserve(recordings.size());
  for (auto& [hash, document] : recordings) recordings_.insert_or_assign(std::move(hash), std::move(document));
}

Result<llm::CompletionResponse, llm::LlmClientError> ReplayClient::complete(
    const llm::CompletionRequest& request) const {
  std::string hash = llm::completion_request_hash(model_id_, request);
  auto found = recordings_.find(hash);
  if (found == recordings_.end()) {
    misses_.fetch_add(1, std::memory_order_relaxed);
    return fail(llm::LlmClientError::backend(fmt::format("replay: no recorded response for {}", hash)));
  }
  return replayed_outcome(found->second);
}

}  // namespace dz::ai
