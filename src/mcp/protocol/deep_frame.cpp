#include "mcp/protocol/deep_frame.hpp"

#include <vector>

#include "json/json_reader.hpp"

namespace dz::mcp {

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string token starting at `at` (its opening quote), just
// past the closing quote; none when it does not close.
std::optional<size_t> string_end(std::string_view text, size_t at) {
  for (size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
      continue;
    }
    if (text[i] == '"') return i + 1;
  }
  return std::nullopt;
}

// The end of a number or literal token starting at `at`.
size_t bare_end(std::string_view text, size_t at) {
  size_t i = at;
  while (i < text.size()) {
    const char c = text[i];
    const bool part = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '+' || c == '.' ||
                      c == 'E';
    if (!part) break;
    ++i;
  }
  return i;
}

// What the scanner expects next.
enum class Expect : uint8_t { Value, ValueOrClose, Key, KeyOrClose, Colon, CommaOrClose };

}  // namespace

std::optional<DeepFrame> read_deep_frame(std::string_view text) {
  DeepFrame out;
  std::vector<char> open;  // '[' or '{' per level
  Expect expect = Expect::Value;
  bool done = false;       // the top-level value is complete
  bool top_id_key = false;  // the value now expected is the top object's "id"
  size_t i = 0;
  while (true) {
    while (i < text.size() && is_json_space(text[i])) ++i;
    if (i == text.size()) break;
    if (done) return std::nullopt;
    const char c = text[i];
    const bool value_expected = expect == Expect::Value || expect == Expect::ValueOrClose;
    if ((c == ']' || c == '}') && (expect == Expect::CommaOrClose || expect == Expect::ValueOrClose ||
                                   expect == Expect::KeyOrClose)) {
      if (open.empty() || (c == ']') != (open.back() == '[')) return std::nullopt;
      if ((expect == Expect::ValueOrClose && c != ']') || (expect == Expect::KeyOrClose && c != '}'))
        return std::nullopt;
      open.pop_back();
      ++i;
      expect = Expect::CommaOrClose;
      done = open.empty();
      continue;
    }
    if (c == ',' && expect == Expect::CommaOrClose && !open.empty()) {
      ++i;
      expect = open.back() == '[' ? Expect::Value : Expect::Key;
      continue;
    }
    if (c == ':' && expect == Expect::Colon) {
      ++i;
      expect = Expect::Value;
      continue;
    }
    if ((c == '[' || c == '{') && value_expected) {
      top_id_key = false;
      open.push_back(c);
      ++i;
      expect = c == '[' ? Expect::ValueOrClose : Expect::KeyOrClose;
      continue;
    }
    // A scalar: a string (a value or a key), a number or a literal, each
    // checked by the reader.
    const bool key = expect == Expect::Key || expect == Expect::KeyOrClose;
    if (!key && !value_expected) return std::nullopt;
    size_t end = i;
    if (c == '"') {
      auto closed = string_end(text, i);
      if (!closed) return std::nullopt;
      end = *closed;
    } else {
      if (key) return std::nullopt;
      end = bare_end(text, i);
      if (end == i) return std::nullopt;
    }
    auto scalar = json::json_from_str_verbatim(text.substr(i, end - i));
    if (!scalar) return std::nullopt;
    i = end;
    if (key) {
      top_id_key = open.size() == 1 && scalar->as_string() == "id";
      expect = Expect::Colon;
      continue;
    }
    if (top_id_key) out.id = std::move(*scalar);
    top_id_key = false;
    expect = Expect::CommaOrClose;
    done = open.empty();
  }
  if (!done) return std::nullopt;
  return out;
}

}  // namespace dz::mcp
