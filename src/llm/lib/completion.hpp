// The provider-neutral vocabulary of a model call: what is asked (a request of
// messages, tools and sampling options) and what comes back (text, tool calls,
// token usage and why the model stopped). Provider clients translate these to
// and from their own wire formats.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/json_value.hpp"

namespace dz::llm {

struct ToolCall {
  std::string id;  // from the provider's answer, or made up by the client that read it
  std::string name;
  json::JsonValue arguments;

  bool operator==(const ToolCall&) const = default;
};

struct ToolSpec {
  std::string name;
  std::string description;
  json::JsonValue input_schema;  // JSON Schema of the arguments

  bool operator==(const ToolSpec&) const = default;
};

enum class ReasoningEffort : uint8_t { Low, Medium, High, Max };

// "low", "medium", "high" or "max".
std::string_view reasoning_effort_text(ReasoningEffort effort);

// Whether and which tool the model must call.
struct ToolChoice {
  enum class Kind : uint8_t { Auto, Any, Tool };
  Kind kind = Kind::Auto;
  std::string name;  // Tool only

  static ToolChoice automatic() { return {}; }
  static ToolChoice any() { return {Kind::Any, {}}; }
  static ToolChoice tool(std::string name) { return {Kind::Tool, std::move(name)}; }

  bool operator==(const ToolChoice&) const = default;
};

struct SystemMessage {
  std::string content;
  bool operator==(const SystemMessage&) const = default;
};
struct UserMessage {
  std::string content;
  bool operator==(const UserMessage&) const = default;
};
struct AssistantMessage {
  std::string content;  // may be empty
  std::vector<ToolCall> tool_calls;
  bool operator==(const AssistantMessage&) const = default;
};
struct ToolMessage {
  std::string call_id;  // the id of the tool call this answers
  std::string content;  // the tool's result
  bool is_error = false;
  bool operator==(const ToolMessage&) const = default;
};

// One message of a conversation; its role follows from its kind.
struct CompletionMessage {
  std::variant<SystemMessage, UserMessage, AssistantMessage, ToolMessage> body;

  static CompletionMessage system(std::string content) { return {SystemMessage{std::move(content)}}; }
  static CompletionMessage user(std::string content) { return {UserMessage{std::move(content)}}; }
  static CompletionMessage assistant(std::string content, std::vector<ToolCall> tool_calls = {}) {
    return {AssistantMessage{std::move(content), std::move(tool_calls)}};
  }
  static CompletionMessage tool(std::string call_id, std::string content, bool is_error) {
    return {ToolMessage{std::move(call_id), std::move(content), is_error}};
  }

  // "system", "user", "assistant" or "tool".
  std::string_view role() const;

  bool operator==(const CompletionMessage&) const = default;
};

struct CompletionRequest {
  std::vector<CompletionMessage> messages;  // oldest first
  std::vector<ToolSpec> tools;
  ToolChoice tool_choice;
  std::optional<uint32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<ReasoningEffort> effort;
  std::optional<json::JsonValue> output_schema;  // structured output
  std::vector<std::string> stop;
  std::optional<uint64_t> seed;

  // The request with its tool list replaced (the old list is released).
  CompletionRequest with_tools(std::vector<ToolSpec> new_tools) && {
    tools = std::move(new_tools);
    return std::move(*this);
  }
};

struct TokenUsage {
  uint32_t input_tokens = 0;
  uint32_t output_tokens = 0;
  std::optional<double> cost_usd;  // only when the model has a price

  bool operator==(const TokenUsage&) const = default;
};

enum class FinishReason : uint8_t { Stop, Length, ToolUse, Refusal, ContentFilter, Error };

// "stop", "length", "tool_use", "refusal", "content_filter", "error".
std::string_view finish_reason_text(FinishReason reason);
// "Stop", "Length", "ToolUse", "Refusal", "ContentFilter", "Error": the names
// recorded traces carry.
std::string_view finish_reason_debug_name(FinishReason reason);

struct CompletionResponse {
  std::string content;
  std::vector<ToolCall> tool_calls;  // in the provider's order
  std::optional<TokenUsage> usage;   // absent when the provider reported none
  FinishReason finish_reason = FinishReason::Stop;

  bool operator==(const CompletionResponse&) const = default;
};

}  // namespace dz::llm
