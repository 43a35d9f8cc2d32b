// Every outgoing text passes through a byte limit: a response that would not
// fit one stdio frame is replaced by a small error before it is written, so
// an oversized result costs at most the limit to find out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/json_value.hpp"

namespace dz::mcp {

inline constexpr uint64_t kDefaultFrameLimit = 10485760;

// The compact JSON text (members sorted, numbers as stored), or nothing when
// it would exceed `limit` bytes; a text of exactly the limit fits. Encoding
// stops at the first write past the limit.
std::optional<std::string> encode_json_limited(const json::JsonValue& value, uint64_t limit);

// The frame bytes (no line end) of a response under the frame limit; a
// response that does not fit becomes -32603 "response exceeds stdio frame
// limit", with data when that fits, else with id null, else a fixed text.
// Never fails.
std::string encode_response_frame(json::JsonValue response, uint64_t frame_limit);

}  // namespace dz::mcp
