#include "mcp/protocol/request_id.hpp"

#include <cmath>

#include "json/json_number.hpp"

namespace dz::mcp {

namespace {

constexpr double kMaxSafeInteger = 9007199254740991.0;

// Optional minus sign and digits: no fraction, no exponent.
bool is_integer_literal(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::optional<RequestIdKey> request_id_key(const json::JsonValue& id) {
  if (id.is_string()) return RequestIdKey{RequestIdKey::Kind::String, id.as_string()};
  if (!id.is_number()) return std::nullopt;
  const std::string& text = id.number_text();
  if (is_integer_literal(text) && (json::read_i64_text(text) || json::read_u64_text(text)))
    return RequestIdKey{RequestIdKey::Kind::Number, text};
  const std::optional<double> value = json::read_double_text(text);
  if (!value || !std::isfinite(*value) || std::trunc(*value) != *value || std::fabs(*value) > kMaxSafeInteger)
    return std::nullopt;
  // Integral and within 2^53, so the conversion is exact; -0 becomes "0".
  return RequestIdKey{RequestIdKey::Kind::Number, std::to_string(static_cast<int64_t>(*value))};
}

json::JsonValue response_id_of(const json::JsonValue& message) {
  if (!message.is_object()) return json::JsonValue::null();
  const json::JsonValue* id = message.as_object().find("id");
  if (id == nullptr || !request_id_key(*id)) return json::JsonValue::null();
  return *id;
}

}  // namespace dz::mcp
