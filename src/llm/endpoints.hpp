// The providers' service endpoints built into the program.
#pragma once

#include <string_view>

namespace dz::llm {

// Base URLs of the chat-completions style services ("/chat/completions" is
// appended to them).
inline constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kOllamaBaseUrl = "http://localhost:11434/v1";
inline constexpr std::string_view kGeminiBaseUrl = "https://generativelanguage.googleapis.com/v1beta/openai";

// The full URL of Anthropic's messages service (nothing is appended).
inline constexpr std::string_view kAnthropicMessagesUrl = "https://api.anthropic.com/v1/messages";

}  // namespace dz::llm
