#include <algorithm>

#include "json/json_reader.hpp"
#include "llm/openai/openai_client.hpp"

namespace dz::llm {

namespace {

// The end (one past the matching "}") of the braced span opening at `open`,
// skipping braces inside JSON strings; nothing when the text ends first.
std::optional<size_t> matching_brace_end(std::string_view text, size_t open) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<ToolCall> extract_text_tool_call(std::string_view content, const std::vector<std::string>& tool_names) {
  const size_t open = content.find('{');
  if (open == std::string_view::npos) return std::nullopt;
  const std::optional<size_t> end = matching_brace_end(content, open);
  if (!end) return std::nullopt;
  auto parsed = json::json_from_str(content.substr(open, *end - open));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::JsonObject& o = parsed->as_object();

  const json::JsonValue* name = o.find("name");
  if (name != nullptr && name->is_string()) {
    const std::string& n = name->as_string();
    if (std::find(tool_names.begin(), tool_names.end(), n) == tool_names.end()) return std::nullopt;
    json::JsonValue arguments = json::JsonValue::object();
    if (const json::JsonValue* p = o.find("parameters")) arguments = *p;
    else if (const json::JsonValue* a = o.find("arguments")) arguments = *a;
    return ToolCall{"recovered_" + n, n, std::move(arguments)};
  }
  if (tool_names.size() != 1 || o.find("tool_calls") != nullptr) return std::nullopt;
  const std::string& only = tool_names.front();
  return ToolCall{"recovered_" + only, only, std::move(*parsed)};
}

}  // namespace dz::llm
