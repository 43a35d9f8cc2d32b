#include <utility>

#include "json/json_reader.hpp"
#include "llm/lib/answer_fields.hpp"
#include "llm/openai/openai_client.hpp"

namespace dz::llm {

namespace {

using json::JsonValue;

// All or nothing: one malformed entry discards the whole list.
std::vector<ToolCall> read_tool_calls(const json::JsonArray& entries) {
  std::vector<ToolCall> calls;
  calls.reserve(entries.size());
  for (const JsonValue& e : entries) {
    const JsonValue* function = json_member(e, "function");
    if (function == nullptr) return {};
    const std::string* arguments_text = json_string_member(*function, "arguments");
    if (arguments_text == nullptr) return {};
    auto arguments = json::json_from_str(*arguments_text);
    if (!arguments) return {};
    const std::string* id = json_string_member(e, "id");
    const std::string* name = json_string_member(*function, "name");
    calls.push_back(ToolCall{id ? *id : std::string(), name ? *name : std::string(), std::move(*arguments)});
  }
  return calls;
}

FinishReason finish_from_text(const std::string* f) {
  if (f == nullptr) return FinishReason::Error;
  if (*f == "stop") return FinishReason::Stop;
  if (*f == "length") return FinishReason::Length;
  if (*f == "tool_calls" || *f == "function_call") return FinishReason::ToolUse;
  if (*f == "content_filter") return FinishReason::ContentFilter;
  return FinishReason::Error;
}

std::optional<TokenUsage> read_usage(const JsonValue& answer, const OpenAiSettings& s) {
  const JsonValue* usage = json_member(answer, "usage");
  if (usage == nullptr || !usage->is_object()) return std::nullopt;
  const std::optional<uint32_t> prompt = json_count32(json_member(*usage, "prompt_tokens"));
  const std::optional<uint32_t> completion = json_count32(json_member(*usage, "completion_tokens"));
  if (!prompt || !completion) return std::nullopt;
  if (const JsonValue* total = json_member(*usage, "total_tokens")) {
    const std::optional<uint64_t> t = json_count(total);
    if (!t || *t != uint64_t{*prompt} + *completion) return std::nullopt;
  }
  TokenUsage u{*prompt, *completion, std::nullopt};
  if (s.price_usage) u.cost_usd = usage_cost(s.model, *prompt, *completion);
  return u;
}

}  // namespace

Result<CompletionResponse, LlmClientError> read_openai_answer(const JsonValue& answer, const CompletionRequest& request,
                                                              const OpenAiSettings& s) {
  const JsonValue* choices = json_member(answer, "choices");
  if (choices == nullptr || !choices->is_array() || choices->as_array().empty())
    return fail(LlmClientError::backend("openai: missing choices"));
  const JsonValue& choice = choices->as_array().front();
  if (!choice.is_object() || choice.as_object().empty() || choice.as_object().find("message") == nullptr)
    return fail(LlmClientError::backend("openai: missing message"));
  const JsonValue& message = *choice.as_object().find("message");

  CompletionResponse out;
  if (const std::string* content = json_string_member(message, "content")) out.content = *content;
  const std::string* refusal = json_string_member(message, "refusal");
  if (refusal != nullptr && refusal->empty()) refusal = nullptr;
  const std::string* finish = json_string_member(choice, "finish_reason");

  if (finish != nullptr && *finish == "content_filter") {
    out.finish_reason = FinishReason::ContentFilter;
    if (out.content.empty() && refusal != nullptr) out.content = *refusal;
  } else if (refusal != nullptr) {
    out.finish_reason = FinishReason::Refusal;
    out.content = *refusal;
  } else {
    const JsonValue* calls = json_member(message, "tool_calls");
    if (calls != nullptr && calls->is_array() && !calls->as_array().empty()) {
      out.tool_calls = read_tool_calls(calls->as_array());
      out.finish_reason = FinishReason::ToolUse;
    } else {
      std::optional<ToolCall> recovered;
      if (request.tool_choice.kind != ToolChoice::Kind::Auto) {
        std::vector<std::string> names;
        names.reserve(request.tools.size());
        for (const ToolSpec& t : request.tools) names.push_back(t.name);
        recovered = extract_text_tool_call(out.content, names);
      }
      if (recovered) {
        out.tool_calls.push_back(std::move(*recovered));
        out.finish_reason = FinishReason::ToolUse;
      } else {
        out.finish_reason = finish_from_text(finish);
      }
    }
  }
  out.usage = read_usage(answer, s);
  return out;
}

}  // namespace dz::llm
