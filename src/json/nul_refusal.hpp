// U+0000 is valid in JSON text and in the documents of this library, but the
// binary JSONB form refuses it, and with it every store whose records are
// JSONB (plaintext memory payloads, the belief graph, the LLM traces). The
// refusal is worded once, as a JSONB literal words it, so that every road
// which meets it gives the same reason.
#pragma once

#include <string_view>

namespace dz::json {

inline constexpr std::string_view kNulRefusal = "unsupported Unicode escape sequence \\u0000";

}  // namespace dz::json
