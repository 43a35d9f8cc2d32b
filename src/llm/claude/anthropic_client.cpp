#include "llm/claude/anthropic_client.hpp"

#include <utility>

#include "llm/http/endpoint_policy.hpp"
#include "llm/http/http_post.hpp"

namespace dz::llm {

Result<std::shared_ptr<AnthropicClient>, std::string> AnthropicClient::create(std::string model, SecretText api_key,
                                                                              std::string endpoint, HttpAgent agent) {
  if (!url_safe_for_credentials(endpoint))
    return fail(std::string("llm provider 'claude' requires its endpoint to use https (plain http only for a loopback host)"));
  return std::shared_ptr<AnthropicClient>(
      new AnthropicClient(std::move(model), std::move(api_key), std::move(endpoint), std::move(agent)));
}

AnthropicClient::AnthropicClient(std::string model, SecretText api_key, std::string endpoint, HttpAgent agent)
    : model_(std::move(model)), api_key_(std::move(api_key)), endpoint_(std::move(endpoint)), agent_(std::move(agent)) {}

WireDefaults AnthropicClient::wire_defaults() {
  return {{"wire", "anthropic-messages-v2"},
          {"anthropic-version", "2023-06-01"},
          {"default_max_tokens", "4096"},
          {"structured_outputs", "json-schema-output-config-v1"}};
}

LlmClientIdentity AnthropicClient::identity() const {
  return LlmClientIdentity::create("claude", endpoint_, wire_defaults());
}

uint64_t AnthropicClient::count_tokens(std::span<const CompletionMessage> messages) const {
  return llm_count_tokens_estimate(messages);
}

Result<CompletionResponse, LlmClientError> AnthropicClient::complete(const CompletionRequest& request) const {
  const json::JsonValue body = anthropic_request_body(request, model_);
  HttpHeaders headers;
  headers.reserve(3);
  headers.push_back({"x-api-key", api_key_});
  headers.push_back({"anthropic-version", SecretText("2023-06-01")});
  headers.push_back({"content-type", SecretText("application/json")});
  const json::JsonValue answer = DZ_TRY(http_post_json(agent_, endpoint_, headers, body, api_key_.view()));
  return read_anthropic_answer(answer, model_);
}

}  // namespace dz::llm
