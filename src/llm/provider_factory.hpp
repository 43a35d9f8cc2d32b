// Builds a ready client from a provider name, a model name and the
// environment (credentials, base URLs, the request time-out). The environment
// is read anew on every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "llm/lib/client.hpp"

namespace dz::llm {

inline constexpr uint64_t kDefaultLlmTimeoutSecs = 120;

// The request time-out from its variable's text: an unsigned decimal with an
// optional "+"; anything else (or no text) gives the default.
uint64_t parse_llm_timeout_secs(std::optional<std::string_view> text);

// Providers "mock", "claude", "openai", "ollama" and "gemini"; the failure is
// a message for the caller to wrap in its own error.
Result<SharedLlmClient, std::string> llm_client_for_provider(std::string_view provider, std::string_view model);

}  // namespace dz::llm
