#include "llm/openai/openai_client.hpp"

#include <utility>

#include "llm/http/endpoint_policy.hpp"
#include "llm/http/http_post.hpp"

namespace dz::llm {

Result<std::shared_ptr<OpenAiClient>, std::string> OpenAiClient::create(OpenAiSettings settings, HttpAgent agent) {
  if (!settings.placeholder_credential && !url_safe_for_credentials(settings.base_url)) {
    const std::string where = settings.provider == "openai" ? "OPENAI_BASE_URL" : "its base URL";
    return fail("llm provider '" + settings.provider + "' requires " + where +
                " to use https (plain http only for a loopback host)");
  }
  return std::shared_ptr<OpenAiClient>(new OpenAiClient(std::move(settings), std::move(agent)));
}

OpenAiClient::OpenAiClient(OpenAiSettings settings, HttpAgent agent)
    : settings_(std::move(settings)), agent_(std::move(agent)) {}

WireDefaults OpenAiClient::wire_defaults() const {
  const OpenAiSettings& s = settings_;
  WireDefaults w;
  w.emplace_back("wire", s.request_effort ? "openai-chat-completions-v3" : "openai-chat-completions-v2");
  w.emplace_back("max_tokens_field", s.max_tokens_field);
  w.emplace_back("reasoning_effort", s.reasoning_effort.value_or("<none>"));
  if (s.request_effort) w.emplace_back("request_effort", "reasoning-effort-low-medium-high-v1");
  w.emplace_back("structured_outputs", s.structured_outputs ? "strict-json-schema-v1" : "unsupported");
  return w;
}

LlmClientIdentity OpenAiClient::identity() const {
  return LlmClientIdentity::create(settings_.provider, settings_.base_url, wire_defaults());
}

uint64_t OpenAiClient::count_tokens(std::span<const CompletionMessage> messages) const {
  return llm_count_tokens_estimate(messages);
}

std::string OpenAiClient::request_url() const {
  std::string_view base = settings_.base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/chat/completions";
}

Result<CompletionResponse, LlmClientError> OpenAiClient::complete(const CompletionRequest& request) const {
  const json::JsonValue body = DZ_TRY(openai_request_body(request, settings_));
  HttpHeaders headers;
  headers.reserve(2);
  SecretText bearer("Bearer ");
  bearer.append(settings_.api_key.view());
  headers.push_back({"authorization", std::move(bearer)});
  headers.push_back({"content-type", SecretText("application/json")});
  const json::JsonValue answer =
      DZ_TRY(http_post_json(agent_, request_url(), headers, body, settings_.api_key.view()));
  return read_openai_answer(answer, request, settings_);
}

}  // namespace dz::llm
