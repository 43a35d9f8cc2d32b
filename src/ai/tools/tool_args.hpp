// Reading members of a tool call's argument object. Arguments that are not a
// JSON object have no members. A member holding null is present and fails
// every reader. Numbers are judged by their decimal text, so 5.0 is not an
// integer and a value beyond the 64-bit range is refused, never wrapped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/tool_error.hpp"
#include "base/result.hpp"
#include "json/json_value.hpp"

namespace dz::ai {

// A JSON string, unchanged; else BadArguments "missing string '{key}'".
Result<std::string, ToolError> required_str_arg(const json::JsonValue& args, std::string_view key,
                                                std::string_view tool);
// A JSON boolean; false when absent.
Result<bool, ToolError> optional_bool_arg(const json::JsonValue& args, std::string_view key,
                                          std::string_view tool);

// The readers below serve one tool each, which names their errors.
Result<uint64_t, ToolError> optional_u64_arg(const json::JsonValue& args, std::string_view key,
                                             uint64_t default_value);  // mem_recall
Result<std::optional<int64_t>, ToolError> optional_i64_arg(const json::JsonValue& args,
                                                           std::string_view key);  // mem_remember
Result<std::optional<float>, ToolError> optional_f32_arg(const json::JsonValue& args,
                                                         std::string_view key);  // mem_remember
Result<std::vector<std::string>, ToolError> optional_str_list_arg(const json::JsonValue& args,
                                                                  std::string_view key);  // mem_recall

// The member under key, or null when absent or when args is not an object.
const json::JsonValue* find_arg(const json::JsonValue& args, std::string_view key);

}  // namespace dz::ai
