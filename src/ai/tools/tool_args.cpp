#include "ai/tools/tool_args.hpp"

#include <cmath>

#include <fmt/format.h>

#include "json/json_number.hpp"

namespace dz::ai {

const json::JsonValue* find_arg(const json::JsonValue& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  return args.as_object().find(key);
}

Result<std::string, ToolError> required_str_arg(const json::JsonValue& args, std::string_view key,
                                                std::string_view tool) {
  const json::JsonValue* v = find_arg(args, key);
  if (v == nullptr || !v->is_string()) {
    return fail(ToolError::bad_arguments(std::string(tool), fmt::format("missing string '{}'", key)));
  }
  return v->as_string();
}

Result<bool, ToolError> optional_bool_arg(const json::JsonValue& args, std::string_view key,
                                          std::string_view tool) {
  const json::JsonValue* v = find_arg(args, key);
  if (v == nullptr) return false;
  if (!v->is_bool()) {
    return fail(ToolError::bad_arguments(std::string(tool), fmt::format("'{}' must be a boolean", key)));
  }
  return v->as_bool();
}

Result<uint64_t, ToolError> optional_u64_arg(const json::JsonValue& args, std::string_view key,
                                             uint64_t default_value) {
  const json::JsonValue* v = find_arg(args, key);
  if (v == nullptr) return default_value;
  if (v->is_number()) {
    std::string_view text = v->number_text();
    if (text.starts_with('+')) text.remove_prefix(1);
    if (auto n = json::read_u64_text(text)) return *n;
  }
  return fail(ToolError::bad_arguments("mem_recall", fmt::format("'{}' must be an integer", key)));
}

Result<std::optional<int64_t>, ToolError> optional_i64_arg(const json::JsonValue& args,
                                                           std::string_view key) {
  const json::JsonValue* v = find_arg(args, key);
  if (v == nullptr) return std::optional<int64_t>();
  if (v->is_number()) {
    if (auto n = json::read_i64_text(v->number_text())) return std::optional<int64_t>(*n);
  }
  return fail(ToolError::bad_arguments("mem_remember", fmt::format("'{}' must be an integer", key)));
}

Result<std::optional<float>, ToolError> optional_f32_arg(const json::JsonValue& args,
                                                         std::string_view key) {
  const json::JsonValue* v = find_arg(args, key);
  if (v == nullptr) return std::optional<float>();
  if (v->is_number()) {
    auto d = json::read_double_text(v->number_text());
    if (d && std::isfinite(*d)) return std::optional<float>(static_cast<float>(*d));
  }
  return fail(ToolError::bad_arguments("mem_remember", fmt::format("'{}' must be a number", key)));
}

Result<std::vector<std::string>, ToolError> optional_str_list_arg(const json::JsonValue& args,
                                                                  std::string_view key) {
  const json::JsonValue* v = find_arg(args, key);
  std::vector<std::string> out;
  if (v == nullptr) return out;
  bool ok = v->is_array();
  if (ok) {
    for (const json::JsonValue& item : v->as_array()) {
      if (!item.is_string()) {
        ok = false;
        break;
      }
      out.push_back(item.as_string());
    }
  }
  if (!ok) {
    return fail(ToolError::bad_arguments("mem_recall", fmt::format("'{}' must be an array of strings", key)));
  }
  return out;
}

}  // namespace dz::ai
