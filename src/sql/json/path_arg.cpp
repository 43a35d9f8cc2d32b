#include "sql/json/path_arg.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "json/json_number.hpp"
#include "json/utf8.hpp"
#include "sql/json/json_convert.hpp"

namespace dz::sql {

std::string_view trim_unicode_whitespace(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t begin = 0, end = static_cast<int32_t>(text.size());
  while (begin < end) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, end, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

namespace {

std::string_view strip_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// The integer reading of a path text, one probed step per character read.
Result<std::optional<int64_t>, SqlError> read_index(std::string_view text, CancelProbe& probe) {
  if (probe.has_flag()) {
    for (size_t i = 0; i < text.size(); ++i) DZ_CHECK(probe.step());
  }
  return json::read_i64_text(text);
}

Result<JsonPathSteps, SqlError> parse_brace_path(std::string_view inner, CancelProbe& probe) {
  JsonPathSteps steps;
  if (inner.empty()) return steps;
  size_t start = 0;
  for (;;) {
    size_t comma = inner.find(',', start);
    std::string_view piece = inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    DZ_CHECK(probe.step());
    piece = strip_char(trim_unicode_whitespace(piece), '"');
    auto index = DZ_TRY(read_index(piece, probe));
    steps.push_back(index ? JsonPathStep::index_step(*index) : JsonPathStep::key_step(std::string(piece)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return steps;
}

Result<JsonPathSteps, SqlError> parse_array_path(const Value& arg, CancelProbe& probe) {
  JsonValue doc = DZ_TRY(value_to_json(arg, probe));
  if (!doc.is_array()) return fail(SqlError::invalid_value("path must be a JSON array"));
  JsonPathSteps steps;
  for (const JsonValue& e : doc.as_array()) {
    DZ_CHECK(probe.step());
    if (e.is_string()) {
      steps.push_back(JsonPathStep::key_step(e.as_string()));
    } else if (e.is_number()) {
      auto index = json::read_i64_text(e.number_text());
      if (!index) return fail(SqlError::invalid_value("path index out of range"));
      steps.push_back(JsonPathStep::index_step(*index));
    } else {
      return fail(SqlError::invalid_value("path segments must be strings or integers"));
    }
  }
  return steps;
}

}  // namespace

Result<JsonPathSteps, SqlError> parse_dollar_path(std::string_view text, CancelProbe& probe) {
  text = trim_unicode_whitespace(text);
  JsonPathSteps steps;
  if (!text.empty() && text.front() == '$') text.remove_prefix(1);
  size_t i = 0;
  while (i < text.size()) {
    DZ_CHECK(probe.step());
    char c = text[i];
    if (c == '.') {
      if (i + 1 >= text.size()) break;  // a trailing "." means nothing
      size_t start = i + 1;
      size_t end = start;
      while (end < text.size() && text[end] != '.' && text[end] != '[') {
        DZ_CHECK(probe.step());
        ++end;
      }
      std::string_view key = text.substr(start, end - start);
      if (!key.empty()) {
        if (json::utf8_error_offset(key)) return fail(SqlError::invalid_value("invalid path segment"));
        steps.push_back(JsonPathStep::key_step(std::string(key)));
      }
      i = end;
    } else if (c == '[') {
      size_t close = text.find(']', i + 1);
      if (close == std::string_view::npos) return fail(SqlError::invalid_value("unterminated index"));
      for (size_t k = i + 1; k < close; ++k) DZ_CHECK(probe.step());
      std::string_view inside = text.substr(i + 1, close - i - 1);
      if (json::utf8_error_offset(inside)) return fail(SqlError::invalid_value("invalid path index"));
      if (trim_unicode_whitespace(inside) == "*") {
        steps.push_back(JsonPathStep::wildcard());
      } else if (auto index = json::read_i64_text(inside)) {
        steps.push_back(JsonPathStep::index_step(*index));
      } else {
        steps.push_back(JsonPathStep::key_step(std::string(strip_char(strip_char(inside, '"'), '\''))));
      }
      i = close + 1;
    } else {
      ++i;
    }
  }
  return steps;
}

Result<JsonPathSteps, SqlError> parse_path_arg(const Value& arg, CancelProbe& probe) {
  switch (arg.kind()) {
    case ValueKind::Json:
    case ValueKind::Jsonb:
      return parse_array_path(arg, probe);
    case ValueKind::Integer:
      return JsonPathSteps{JsonPathStep::index_step(arg.as_integer())};
    case ValueKind::Text: {
      std::string_view text = arg.as_text();
      if (text.empty()) return JsonPathSteps{JsonPathStep::key_step({})};
      if (text.front() == '$') return parse_dollar_path(text, probe);
      if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        return parse_brace_path(text.substr(1, text.size() - 2), probe);
      }
      return JsonPathSteps{JsonPathStep::key_step(std::string(text))};
    }
    default:
      return fail(SqlError::type_mismatch("TEXT or path array", arg.data_type().display()));
  }
}

}  // namespace dz::sql
