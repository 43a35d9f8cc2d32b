#include "sql/json/json_convert.hpp"

#include "json/json_reader.hpp"
#include "sql/json/json_text.hpp"
#include "sql/json/jsonb.hpp"
#include "sql/types/conversion_hooks.hpp"

namespace dz::sql {

SqlError not_json_error(const Value& v) { return SqlError::type_mismatch("JSON or JSONB", v.data_type().display()); }

Result<JsonValue, SqlError> value_to_json(const Value& v, CancelProbe& probe) {
  if (v.is(ValueKind::Json)) return parse_json_text(v.as_text(), probe);
  if (v.is(ValueKind::Jsonb)) return jsonb_decode(v.as_bytes(), probe);
  return fail(not_json_error(v));
}

namespace {

SqlError cannot_serialize(const DataType& target) {
  return SqlError::invalid_value("cannot serialize JSON to " + target.display());
}

Value jsonb_value(const std::vector<uint8_t>& bytes) { return Value::jsonb(bytes); }

}  // namespace

Result<Value, SqlError> json_to_value(JsonValue doc, const DataType& target, CancelProbe& probe) {
  if (!probe.has_flag()) return json_to_value_uncancellable(std::move(doc), target);
  if (target.is(ValueKind::Json)) return Value::json(DZ_TRY(render_json_text(doc, false, probe)));
  if (target.is(ValueKind::Jsonb)) {
    std::vector<uint8_t> bytes;
    DZ_CHECK(encode_jsonb_cancellable(doc, bytes, probe));
    return jsonb_value(bytes);
  }
  return fail(cannot_serialize(target));
}

Result<Value, SqlError> json_to_value_uncancellable(JsonValue doc, const DataType& target) {
  if (target.is(ValueKind::Json)) {
    std::string text;
    text.reserve(128);
    DZ_CHECK(write_json_compact_sql(doc, text));
    return Value::json(text);
  }
  if (target.is(ValueKind::Jsonb)) {
    std::vector<uint8_t> bytes;
    DZ_CHECK(encode_jsonb(doc, bytes));
    return jsonb_value(bytes);
  }
  return fail(cannot_serialize(target));
}

Result<Value, SqlError> parse_jsonb_literal(std::string_view text) {
  auto parsed = json::json_from_str(text);
  if (!parsed) return fail(SqlError::invalid_value("invalid JSON: " + parsed.error().display()));
  DZ_CHECK(json_check_no_nul_uncancellable(*parsed));
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size());
  DZ_CHECK(encode_jsonb(*parsed, bytes));
  return jsonb_value(bytes);
}

Result<std::optional<Value>, SqlError> text_to_jsonb(std::string_view text) {
  auto parsed = json::json_from_str(text);
  if (!parsed) return std::optional<Value>();
  DZ_CHECK(json_check_no_nul_uncancellable(*parsed));
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size());
  DZ_CHECK(encode_jsonb(*parsed, bytes));
  return std::optional<Value>(jsonb_value(bytes));
}

Result<Value, SqlError> parse_json_literal(std::string_view text) {
  auto parsed = json::json_from_str(text);
  if (!parsed) return fail(SqlError::invalid_value("invalid JSON: " + parsed.error().display()));
  return Value::json(text);
}

Result<std::string, SqlError> jsonb_to_text(Bytes bytes) {
  JsonValue doc = DZ_TRY(jsonb_decode(bytes));
  std::string text;
  DZ_CHECK(write_json_compact_sql(doc, text));
  return text;
}

JsonValue json_array_remove(json::JsonArray& items, size_t index) {
  JsonValue removed = std::move(items[index]);
  items.erase(items.begin() + static_cast<ptrdiff_t>(index));
  return removed;
}

std::optional<JsonValue> json_object_remove(json::JsonObject& object, std::string_view key) {
  JsonValue* found = object.find(key);
  if (found == nullptr) return std::nullopt;
  JsonValue removed = std::move(*found);
  object.erase(key);
  return removed;
}

void install_json_conversion_hooks() {
  ValueConversionHooks hooks;
  hooks.parse_json_literal = &parse_json_literal;
  hooks.parse_jsonb_literal = &parse_jsonb_literal;
  hooks.jsonb_to_text = &jsonb_to_text;
  install_value_conversion_hooks(hooks);
}

}  // namespace dz::sql
