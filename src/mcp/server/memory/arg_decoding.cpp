#include "mcp/server/memory/arg_decoding.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <absl/container/flat_hash_set.h>

#include "json/json_number.hpp"

namespace dz::mcp::memory {

using json::JsonKind;
using json::JsonValue;

namespace {

std::string backquoted(std::string_view name) { return "`" + std::string(name) + "`"; }

ArgError not_an_integer() { return "expected an integer"; }

// The safe-integer rule on a number's text; nothing when it breaks the rule.
std::optional<int64_t> safe_integer_of_text(std::string_view text) {
  if (auto i = json::read_i64_text(text)) {
    if (*i < -kMaxSafeJsonInteger || *i > kMaxSafeJsonInteger) return std::nullopt;
    return *i;
  }
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (auto u = json::read_u64_text(digits)) {
    if (*u > static_cast<uint64_t>(kMaxSafeJsonInteger)) return std::nullopt;
    return static_cast<int64_t>(*u);
  }
  const std::optional<double> d = json::read_double_text(text);
  if (!d || !std::isfinite(*d) || std::fabs(*d) > static_cast<double>(kMaxSafeJsonInteger) || std::trunc(*d) != *d)
    return std::nullopt;
  return static_cast<int64_t>(*d);
}

}  // namespace

std::string describe_found(const JsonValue& value) {
  switch (value.kind()) {
    case JsonKind::Null: return "null";
    case JsonKind::Bool: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonKind::Number: {
      const std::string& text = value.number_text();
      if (json::read_i64_text(text) || json::read_u64_text(text)) return "integer `" + text + "`";
      return "floating point `" + text + "`";
    }
    case JsonKind::String: return "string \"" + value.as_string() + "\"";
    case JsonKind::Array: return "sequence";
    case JsonKind::Object: return "map";
  }
  return "value";
}

ArgError invalid_type(const JsonValue& found, std::string_view expected) {
  return "invalid type: " + describe_found(found) + ", expected " + std::string(expected);
}

ArgError missing_field(std::string_view name) { return "missing field " + backquoted(name); }

std::string expected_names(std::span<const std::string_view> names) {
  if (names.size() == 1) return backquoted(names[0]);
  if (names.size() == 2) return backquoted(names[0]) + " or " + backquoted(names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += backquoted(names[i]);
  }
  return out;
}

ArgError unknown_field(std::string_view key, std::span<const std::string_view> names) {
  if (names.empty()) return "unknown field " + backquoted(key) + ", there are no fields";
  return "unknown field " + backquoted(key) + ", expected " + expected_names(names);
}

ArgError unknown_variant(std::string_view tag, std::span<const std::string_view> tags) {
  return "unknown variant " + backquoted(tag) + ", expected " + expected_names(tags);
}

ArgResult<void> visit_record(const json::JsonObject& args, std::span<const std::string_view> fields,
                             const std::function<ArgResult<void>(size_t, const JsonValue&)>& visit) {
  for (const auto& [key, value] : args) {
    size_t index = fields.size();
    for (size_t i = 0; i < fields.size(); ++i)
      if (fields[i] == key) index = i;
    if (index == fields.size()) return fail(unknown_field(key, fields));
    DZ_CHECK(visit(index, value));
  }
  return {};
}

ArgResult<int64_t> deserialize_safe_integer(const JsonValue& value) {
  if (!value.is_number()) return fail(invalid_type(value, "a JSON number"));
  auto out = safe_integer_of_text(value.number_text());
  if (!out) return fail(not_an_integer());
  return *out;
}

ArgResult<uint32_t> deserialize_safe_u32(const JsonValue& value) {
  const int64_t v = DZ_TRY(deserialize_safe_integer(value));
  if (v < 0 || v > static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
    return fail(ArgError("integer is out of u32 range"));
  return static_cast<uint32_t>(v);
}

ArgResult<std::optional<int64_t>> deserialize_optional_safe_integer(const JsonValue& value) {
  if (value.is_null()) return std::optional<int64_t>();
  if (!value.is_number()) return fail(invalid_type(value, "a JSON number"));
  auto out = safe_integer_of_text(value.number_text());
  if (!out) return fail(ArgError("expected an integer or null"));
  return out;
}

ArgResult<std::vector<int64_t>> deserialize_atom_ids(const JsonValue& value) {
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  std::vector<int64_t> ids;
  ids.reserve(value.as_array().size());
  for (const JsonValue& element : value.as_array()) ids.push_back(DZ_TRY(deserialize_safe_integer(element)));
  return ids;
}

float f32_from_number_text(std::string_view text) {
  float out = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc::result_out_of_range) {
    // Out of range either way: the double tells the side (a text too large
    // even for a double reads as nothing).
    const bool negative = !text.empty() && text.front() == '-';
    const std::optional<double> d = json::read_double_text(text);
    const bool overflow = !d || std::fabs(*d) > 1.0;
    if (overflow) return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    return negative ? -0.0f : 0.0f;
  }
  return out;
}

ArgResult<float> deserialize_f32(const JsonValue& value) {
  if (!value.is_number()) return fail(invalid_type(value, "f32"));
  return f32_from_number_text(value.number_text());
}

ArgResult<bool> deserialize_bool(const JsonValue& value) {
  if (!value.is_bool()) return fail(invalid_type(value, "a boolean"));
  return value.as_bool();
}

ArgResult<std::string> deserialize_string(const JsonValue& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.as_string();
}

ArgResult<std::optional<std::string>> deserialize_optional_string(const JsonValue& value) {
  if (value.is_null()) return std::optional<std::string>();
  return std::optional<std::string>(DZ_TRY(deserialize_string(value)));
}

ArgResult<void> validate_atom_ids(std::span<const int64_t> ids, size_t max_ids, std::string_view duplicate_message) {
  if (ids.empty()) return fail(ArgError("ids must not be empty"));
  if (ids.size() > max_ids) return fail("ids must contain at most " + std::to_string(max_ids) + " entries");
  for (int64_t id : ids)
    if (id < 1) return fail(ArgError("atom ids must be positive integers"));
  absl::flat_hash_set<int64_t> seen;
  seen.reserve(ids.size());
  for (int64_t id : ids) seen.insert(id);
  if (seen.size() < ids.size()) return fail(ArgError(duplicate_message));
  return {};
}

}  // namespace dz::mcp::memory
