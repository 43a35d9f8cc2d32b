#include "ai/tools/tool_text.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "json/json_writer.hpp"

namespace dz::ai {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool next_code_point(std::string_view text, size_t& i, char32_t& c) {
  size_t bad = 0;
  size_t len = utf8_sequence_length(text, i, bad);
  if (len == 0) {
    i += 1;
    return false;
  }
  auto b = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  if (len == 1) {
    c = b(0);
  } else if (len == 2) {
    c = (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  } else if (len == 3) {
    c = (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  } else {
    c = (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
        (b(3) & 0x3F);
  }
  i += len;
  return true;
}

namespace {

// Byte offset just past the leading White_Space of text.
size_t leading_white_end(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t at = i;
    char32_t c = 0;
    if (!next_code_point(text, i, c) || !is_white_space(c)) return at;
  }
  return i;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  text.remove_prefix(leading_white_end(text));
  // Walk forward remembering where the last non-white code point ended.
  size_t end = 0;
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    bool ok = next_code_point(text, i, c);
    if (!ok || !is_white_space(c)) end = i;
  }
  return text.substr(0, end);
}

std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> out;
  std::string piece;
  size_t i = 0;
  while (i < text.size()) {
    size_t at = i;
    char32_t c = 0;
    bool ok = next_code_point(text, i, c);
    if (ok && is_white_space(c)) {
      if (!piece.empty()) out.push_back(std::move(piece));
      piece.clear();
    } else {
      piece.append(text.substr(at, i - at));
    }
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    size_t at = i;
    char32_t c = 0;
    if (!next_code_point(text, i, c)) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[at]));
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        } else {
          out.append(text.substr(at, i - at));
        }
    }
  }
  out += '"';
  return out;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t k = 0; k < items.size(); ++k) {
    if (k > 0) out += ", ";
    out += quoted(items[k]);
  }
  out += ']';
  return out;
}

std::string output_json(const json::JsonValue& value) {
  auto text = json::render_json(value, json::JsonStyle::Compact);
  // Only invalid UTF-8 or runaway depth fail, and callers build neither.
  return text ? std::move(*text) : std::string("null");
}

json::JsonValue string_list_json(const std::vector<std::string>& items) {
  json::JsonArray arr;
  arr.reserve(items.size());
  for (const std::string& s : items) arr.push_back(json::JsonValue::string(utf8_lossy(s)));
  return json::JsonValue::array(std::move(arr));
}

}  // namespace dz::ai
