// A frame the JSON reader refused only for its nesting: valid JSON deeper
// than kMaxJsonDepth. The reader never builds such a value, but the client
// still waits for an answer to the request's id, so the frame is checked
// without building it (a stack of open brackets, each scalar checked by the
// reader itself) and its top-level "id" taken out.
#pragma once

#include <optional>
#include <string_view>

#include "json/json_value.hpp"

namespace dz::mcp {

struct DeepFrame {
  // The top-level object's "id" member when it is a string, number or
  // null (the last one given); none otherwise.
  std::optional<json::JsonValue> id;
};

// None when `text` is not one JSON value.
std::optional<DeepFrame> read_deep_frame(std::string_view text);

}  // namespace dz::mcp
