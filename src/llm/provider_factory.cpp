#include "llm/provider_factory.hpp"

#include <cstdlib>
#include <string>
#include <utility>

#include "json/utf8.hpp"
#include "llm/claude/anthropic_client.hpp"
#include "llm/endpoints.hpp"
#include "llm/lib/decimal.hpp"
#include "llm/lib/model_id.hpp"
#include "llm/mock/mock_client.hpp"
#include "llm/openai/openai_client.hpp"

namespace dz::llm {

namespace {

// A variable's value when set and valid UTF-8.
std::optional<std::string_view> read_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view text(v);
  if (json::utf8_error_offset(text)) return std::nullopt;
  return text;
}

std::string missing_variable(std::string_view provider, std::string_view variable) {
  return "llm provider '" + std::string(provider) + "' requires " + std::string(variable) + " to be set";
}

std::string_view trim_white(std::string_view s) {
  auto white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && white(s.front())) s.remove_prefix(1);
  while (!s.empty() && white(s.back())) s.remove_suffix(1);
  return s;
}

template <class Client>
Result<SharedLlmClient, std::string> shared(Result<std::shared_ptr<Client>, std::string> built) {
  if (!built) return fail(std::move(built).error());
  return SharedLlmClient(std::move(*built));
}

}  // namespace

uint64_t parse_llm_timeout_secs(std::optional<std::string_view> text) {
  if (!text) return kDefaultLlmTimeoutSecs;
  return parse_plus_u64(*text).value_or(kDefaultLlmTimeoutSecs);
}

Result<SharedLlmClient, std::string> llm_client_for_provider(std::string_view provider, std::string_view model) {
  const uint64_t timeout = parse_llm_timeout_secs(read_env("VANTREL_AI_LLM_TIMEOUT_SECS"));

  if (provider == "mock") return SharedLlmClient(MockLlmClient::scripted_default());
  if (auto refusal = model_id_refusal(model)) return fail(std::move(*refusal));

  if (provider == "claude") {
    auto key = read_env("ANTHROPIC_API_KEY");
    if (!key) return fail(missing_variable(provider, "ANTHROPIC_API_KEY"));
    return shared(AnthropicClient::create(std::string(model), SecretText(*key), std::string(kAnthropicMessagesUrl),
                                          HttpAgent(timeout)));
  }

  OpenAiSettings s;
  s.model = std::string(model);
  s.provider = std::string(provider);
  if (provider == "openai") {
    auto key = read_env("OPENAI_API_KEY");
    if (!key) return fail(missing_variable(provider, "OPENAI_API_KEY"));
    s.api_key = SecretText(*key);
    s.base_url = std::string(read_env("OPENAI_BASE_URL").value_or(kOpenAiBaseUrl));
    s.max_tokens_field = "max_completion_tokens";
    s.request_effort = model_class(model) != ModelClass::Other;
    s.structured_outputs = true;
    s.price_usage = true;
  } else if (provider == "ollama") {
    s.api_key = SecretText(provider);
    s.placeholder_credential = true;
    s.base_url = std::string(read_env("OLLAMA_BASE_URL").value_or(kOllamaBaseUrl));
    s.max_tokens_field = "max_tokens";
  } else if (provider == "gemini") {
    auto key = read_env("GEMINI_API_KEY");
    if (!key) return fail(missing_variable(provider, "GEMINI_API_KEY"));
    s.api_key = SecretText(*key);
    s.base_url = std::string(kGeminiBaseUrl);
    s.max_tokens_field = "max_tokens";
    if (auto effort = read_env("VANTREL_GEMINI_REASONING_EFFORT")) {
      std::string_view trimmed = trim_white(*effort);
      if (!trimmed.empty()) s.reasoning_effort = std::string(trimmed);
    }
    s.price_usage = true;
  } else {
    return fail("unknown llm provider '" + std::string(provider) + "' (valid: mock, claude, openai, ollama, gemini)");
  }
  return shared(OpenAiClient::create(std::move(s), HttpAgent(timeout)));
}

}  // namespace dz::llm
