// Text the belief graph cannot store. Its payloads are JSONB, which refuses
// the NUL character although NUL is valid UTF-8, so a model answer or a
// tool's output holding one is refused where the run would store it: a tool
// result becomes a failure of that call, an answer or call the turn would
// record fails its task, a plan is taken as not submitted, and a reflection
// is recorded as the refusal's text. The call's trace keeps the answer whole.
// A tool's error text is the tool's word, not the model's: its NUL characters
// are written as the JSON escape, so the call fails with the tool's own error.
#pragma once

#include <string>
#include <string_view>

namespace dz::ai {

inline bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

inline constexpr std::string_view kNulToolResult =
    "the result holds a NUL character, which the belief graph cannot store";
inline constexpr std::string_view kNulAnswer =
    "the model's answer or a tool call holds a NUL character, which the belief graph cannot store";

// `text` with each NUL character written as the six characters "\u0000".
inline std::string escape_nul(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\0') {
      out += "\\u0000";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace dz::ai
