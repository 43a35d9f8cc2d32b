#include <utility>

#include "llm/claude/anthropic_client.hpp"
#include "llm/lib/answer_fields.hpp"

namespace dz::llm {

namespace {

using json::JsonValue;

FinishReason finish_from_stop_reason(const std::string* r) {
  if (r == nullptr) return FinishReason::Error;
  if (*r == "end_turn" || *r == "stop_sequence") return FinishReason::Stop;
  if (*r == "tool_use") return FinishReason::ToolUse;
  if (*r == "max_tokens" || *r == "model_context_window_exceeded") return FinishReason::Length;
  if (*r == "refusal") return FinishReason::Refusal;
  return FinishReason::Error;
}

std::optional<TokenUsage> read_usage(const JsonValue& answer, std::string_view model) {
  const JsonValue* usage = json_member(answer, "usage");
  if (usage == nullptr || !usage->is_object()) return std::nullopt;
  const std::optional<uint32_t> input = json_count32(json_member(*usage, "input_tokens"));
  const std::optional<uint32_t> output = json_count32(json_member(*usage, "output_tokens"));
  if (!input || !output) return std::nullopt;
  uint64_t total_input = *input;
  for (std::string_view cache : {"cache_read_input_tokens", "cache_creation_input_tokens"}) {
    const JsonValue* v = json_member(*usage, cache);
    if (v == nullptr) continue;
    const std::optional<uint32_t> n = json_count32(v);
    if (!n) return std::nullopt;
    total_input += *n;
  }
  if (total_input > UINT32_MAX) return std::nullopt;
  const auto in = static_cast<uint32_t>(total_input);
  return TokenUsage{in, *output, usage_cost(model, in, *output)};
}

}  // namespace

Result<CompletionResponse, LlmClientError> read_anthropic_answer(const JsonValue& answer, std::string_view model) {
  const JsonValue* content = json_member(answer, "content");
  if (content == nullptr || !content->is_array()) return fail(LlmClientError::backend("anthropic: missing content array"));

  CompletionResponse out;
  std::string skipped;
  auto skip = [&skipped](std::string_view type) {
    if (!skipped.empty()) skipped += ", ";
    skipped += type;
  };
  for (const JsonValue& block : content->as_array()) {
    const std::string* type = json_string_member(block, "type");
    if (type == nullptr) {
      skip("untyped");
    } else if (*type == "text") {
      if (const std::string* text = json_string_member(block, "text")) out.content += *text;
    } else if (*type == "tool_use") {
      const std::string* id = json_string_member(block, "id");
      const std::string* name = json_string_member(block, "name");
      const JsonValue* input = json_member(block, "input");
      out.tool_calls.push_back(ToolCall{id ? *id : std::string(), name ? *name : std::string(),
                                        input ? *input : JsonValue::null()});
    } else {
      skip(*type);
    }
  }
  out.finish_reason = finish_from_stop_reason(json_string_member(answer, "stop_reason"));
  if (out.finish_reason == FinishReason::Length && out.content.empty() && out.tool_calls.empty()) {
    return fail(LlmClientError::backend("anthropic: hit an output limit with no text or tool_use (skipped blocks: [" +
                                        skipped +
                                        "]); raise max_tokens or cap reasoning via output_config effort"));
  }
  out.usage = read_usage(answer, model);
  return out;
}

}  // namespace dz::llm
