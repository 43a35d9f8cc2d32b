#include "mcp/server/memory/number_text.hpp"

#include <cmath>

#include "json/json_number.hpp"
#include "json/real_text.hpp"

namespace dz::mcp::memory {

using json::JsonValue;

namespace {

// The same digits written positionally, without exponent and without a
// trailing ".0".
std::string positional(bool negative, const std::string& digits, int exp) {
  std::string out = negative ? "-" : "";
  const int n = static_cast<int>(digits.size());
  if (exp >= 0) {
    if (n <= exp + 1) {
      out += digits;
      out.append(static_cast<size_t>(exp + 1 - n), '0');
    } else {
      out.append(digits, 0, static_cast<size_t>(exp + 1));
      out.push_back('.');
      out.append(digits, static_cast<size_t>(exp + 1));
    }
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

// Reads an integer of up to 128 bits; nothing when the text is not one.
std::optional<std::string> canonical_integer(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  unsigned __int128 magnitude = 0;
  constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0);
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (magnitude > (kMax - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  // A negative value must fit a signed 128-bit integer.
  constexpr unsigned __int128 kMinMagnitude = static_cast<unsigned __int128>(1) << 127;
  if (negative && magnitude > kMinMagnitude) return std::nullopt;
  std::string digits;
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative && digits != "0") digits.push_back('-');
  return std::string(digits.rbegin(), digits.rend());
}

}  // namespace

std::string format_f32(float value) {
  const bool negative = std::signbit(value);
  const float magnitude = std::fabs(value);
  if (magnitude == 0.0f) return negative ? "-0.0" : "0.0";
  auto [digits, exp] = json::shortest_real_digits(magnitude);
  return json::real_layout(negative, digits, exp);
}

JsonValue f32_json(float value) {
  if (!std::isfinite(value)) return JsonValue::null();
  return JsonValue::number_from_valid_text(format_f32(value));
}

std::string normalized_number_text(const std::string& text) {
  if (auto integer = canonical_integer(text)) return *integer;
  const std::optional<double> d = json::read_double_text(text);
  if (!d || !std::isfinite(*d)) return text;
  const bool negative = std::signbit(*d);
  const double magnitude = std::fabs(*d);
  std::string shortest;
  std::string plain;
  if (magnitude == 0.0) {
    shortest = negative ? "-0.0" : "0.0";
    plain = negative ? "-0" : "0";
  } else {
    auto [digits, exp] = json::shortest_real_digits(magnitude);
    shortest = json::real_layout(negative, digits, exp);
    plain = positional(negative, digits, exp);
  }
  if (text == shortest || text == plain) return shortest;
  return text;
}

JsonValue copy_free_form(const JsonValue& value) {
  switch (value.kind()) {
    case json::JsonKind::Number: return JsonValue::number_from_valid_text(normalized_number_text(value.number_text()));
    case json::JsonKind::Array: {
      json::JsonArray items;
      items.reserve(value.as_array().size());
      for (const JsonValue& item : value.as_array()) items.push_back(copy_free_form(item));
      return JsonValue::array(std::move(items));
    }
    case json::JsonKind::Object: {
      std::vector<json::JsonMember> members;
      members.reserve(value.as_object().size());
      for (const auto& [key, member] : value.as_object()) members.emplace_back(key, copy_free_form(member));
      return JsonValue::object(json::JsonObject::from_members(std::move(members)));
    }
    default: return value;
  }
}

}  // namespace dz::mcp::memory
