// Shorthands for the SQL JSON tests: values from text and one-line renderings
// of results, so that tables of cases stay readable.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "sql/json/json_convert.hpp"
#include "sql/json/jsonb.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql::testing {

inline Value jb(std::string_view text) {
  auto v = parse_jsonb_literal(text);
  if (!v) return Value::text("<bad JSONB literal: " + v.error().display() + ">");
  return std::move(*v);
}
inline Value js(std::string_view text) { return Value::json(text); }
inline Value tx(std::string_view text) { return Value::text(text); }
inline Value in(int64_t v) { return Value::integer(v); }

inline std::vector<uint8_t> hex_bytes(std::string_view hex) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string to_hex(std::span<const uint8_t> bytes) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
    out += buf;
  }
  return out;
}

// "NULL", "true", "42", "text:abc", "json:[1]", "jsonb:[1]", or the error's text.
inline std::string show(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return "NULL";
    case ValueKind::Boolean: return v.as_bool() ? "true" : "false";
    case ValueKind::Integer: return std::to_string(v.as_integer());
    case ValueKind::Text: return "text:" + std::string(v.as_text());
    case ValueKind::Json: return "json:" + std::string(v.as_text());
    case ValueKind::Jsonb: {
      auto text = jsonb_to_text(v.as_bytes());
      return text ? "jsonb:" + *text : "jsonb?" + text.error().display();
    }
    default: return "<other>";
  }
}

template <class T>
std::string show(const Result<T, SqlError>& r) {
  if (!r) return r.error().display();
  if constexpr (std::is_same_v<T, Value>) {
    return show(*r);
  } else if constexpr (std::is_same_v<T, bool>) {
    return *r ? "true" : "false";
  } else {
    return "ok";
  }
}

}  // namespace dz::sql::testing
