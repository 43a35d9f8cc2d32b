// The client for OpenAI-style chat completions, serving the providers
// "openai", "gemini" and "ollama" with the settings the factory gives each.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "json/json_value.hpp"
#include "llm/http/http_agent.hpp"
#include "llm/lib/client.hpp"
#include "llm/lib/secret_text.hpp"

namespace dz::llm {

struct OpenAiSettings {
  std::string model;     // sent as "model"; also prices the usage
  std::string base_url;  // "/chat/completions" is appended after its trailing slashes go
  SecretText api_key;    // bearer credential
  // An effort sent with every request that brings none of its own.
  std::optional<std::string> reasoning_effort;
  std::string max_tokens_field;  // "max_completion_tokens" or "max_tokens"
  std::string provider;          // label of refusals and of the identity
  bool request_effort = false;      // a request's own effort may be sent
  bool structured_outputs = false;  // an output schema is sent as a strict JSON schema
  bool price_usage = false;         // usage is priced from the price table
  // The key is a stand-in for a service that needs none (a local Ollama), so
  // its URL may be anything.
  bool placeholder_credential = false;
};

class OpenAiClient final : public LlmClient {
 public:
  // Refuses (with the message) a real credential bound for a URL it would
  // cross in clear: only https, or plain http to a loopback host.
  static Result<std::shared_ptr<OpenAiClient>, std::string> create(OpenAiSettings settings, HttpAgent agent);

  Result<CompletionResponse, LlmClientError> complete(const CompletionRequest& request) const override;
  std::string_view model_id() const override { return settings_.model; }
  LlmClientIdentity identity() const override;
  bool supports_structured_output() const override { return settings_.structured_outputs; }
  uint64_t count_tokens(std::span<const CompletionMessage> messages) const override;

  const OpenAiSettings& settings() const { return settings_; }
  const HttpAgent& agent() const { return agent_; }
  WireDefaults wire_defaults() const;
  // The base URL without trailing slashes, then "/chat/completions".
  std::string request_url() const;

 private:
  OpenAiClient(OpenAiSettings settings, HttpAgent agent);

  OpenAiSettings settings_;
  HttpAgent agent_;
};

// The chat-completions body of a request, or Unsupported for what the
// settings cannot send.
Result<json::JsonValue, LlmClientError> openai_request_body(const CompletionRequest& request,
                                                            const OpenAiSettings& settings);

// Reads a chat-completions answer leniently.
Result<CompletionResponse, LlmClientError> read_openai_answer(const json::JsonValue& answer,
                                                              const CompletionRequest& request,
                                                              const OpenAiSettings& settings);

// A tool call a model wrote as JSON into its text: the first braced span,
// when it names one of the tools (or there is exactly one tool).
std::optional<ToolCall> extract_text_tool_call(std::string_view content, const std::vector<std::string>& tool_names);

}  // namespace dz::llm
