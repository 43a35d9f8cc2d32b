// The client for Anthropic's messages service (the provider "claude").
#pragma once

#include <memory>
#include <string>

#include "base/result.hpp"
#include "json/json_value.hpp"
#include "llm/http/http_agent.hpp"
#include "llm/lib/client.hpp"
#include "llm/lib/secret_text.hpp"

namespace dz::llm {

class AnthropicClient final : public LlmClient {
 public:
  // `endpoint` is the full messages URL (the factory passes the built-in
  // one). Refuses, with the message, an endpoint the key would cross in
  // clear: only https, or plain http to a loopback host.
  static Result<std::shared_ptr<AnthropicClient>, std::string> create(std::string model, SecretText api_key,
                                                                      std::string endpoint, HttpAgent agent);

  Result<CompletionResponse, LlmClientError> complete(const CompletionRequest& request) const override;
  std::string_view model_id() const override { return model_; }
  LlmClientIdentity identity() const override;
  bool supports_structured_output() const override { return true; }
  uint64_t count_tokens(std::span<const CompletionMessage> messages) const override;

  const std::string& endpoint() const { return endpoint_; }
  const HttpAgent& agent() const { return agent_; }
  static WireDefaults wire_defaults();

 private:
  AnthropicClient(std::string model, SecretText api_key, std::string endpoint, HttpAgent agent);

  std::string model_;
  SecretText api_key_;
  std::string endpoint_;
  HttpAgent agent_;
};

// The messages body of a request; every request can be expressed.
json::JsonValue anthropic_request_body(const CompletionRequest& request, std::string_view model);

// Whether the model takes a sampling temperature: not the claude-fable
// family, nor claude-opus-4 versions above 6.
bool anthropic_model_takes_temperature(std::string_view model);

// Reads a messages answer leniently; `model` prices the usage.
Result<CompletionResponse, LlmClientError> read_anthropic_answer(const json::JsonValue& answer,
                                                                 std::string_view model);

}  // namespace dz::llm
