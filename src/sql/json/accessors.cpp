#include "sql/json/accessors.hpp"

#include "json/json_number.hpp"
#include "sql/json/access.hpp"
#include "sql/json/json_convert.hpp"
#include "sql/json/json_text.hpp"
#include "sql/json/jsonb.hpp"
#include "sql/json/path_arg.hpp"
#include "sql/json/value_text.hpp"

namespace dz::sql {

namespace {

template <class Body>
Result<Value, SqlError> checked(const CancelFlag* flag, Body body) {
  CancelProbe probe(flag);
  DZ_CHECK(probe.poll());
  Value out = DZ_TRY(body(probe));
  DZ_CHECK(probe.poll());
  return out;
}

}  // namespace

Result<Value, SqlError> json_extract_fn(const Value& doc, const Value& path, const CancelFlag* flag) {
  return checked(flag, [&](CancelProbe& probe) -> Result<Value, SqlError> {
    if (!path.is(ValueKind::Text)) return fail(SqlError::type_mismatch("TEXT path", path.data_type().display()));
    JsonValue parsed = DZ_TRY(value_to_json(doc, probe));
    JsonPathSteps steps = DZ_TRY(parse_dollar_path(path.as_text(), probe));
    const JsonValue* found = DZ_TRY(json_get_path(parsed, steps, probe));
    if (found == nullptr) return Value::null();
    return json_node_text(*found, probe);
  });
}

Result<Value, SqlError> json_extract_path_fn(std::span<const Value> args, const CancelFlag* flag,
                                             const DataType& result_type, bool as_text) {
  return checked(flag, [&](CancelProbe& probe) -> Result<Value, SqlError> {
    JsonValue doc = DZ_TRY(value_to_json(args[0], probe));
    const JsonValue* at = &doc;
    for (const Value& key : args.subspan(1)) {
      DZ_CHECK(probe.step());
      if (key.is_null()) return Value::null();
      std::string k = DZ_TRY(json_value_display_text(key));
      if (at->is_object()) {
        at = at->as_object().find(k);
      } else if (at->is_array()) {
        auto index = json::read_i64_text(k);
        if (!index) return fail(SqlError::invalid_value("array path key not integer: " + k));
        auto pos = json_array_position(*index, at->as_array().size());
        at = pos ? &at->as_array()[*pos] : nullptr;
      } else {
        at = nullptr;
      }
      if (at == nullptr) return Value::null();
    }
    if (as_text) return json_node_text(*at, probe);
    JsonValue reached = at == &doc ? std::move(doc) : JsonValue(*at);
    return json_to_value(std::move(reached), result_type, probe);
  });
}

namespace {

// Counts the members or elements of a JSONB object or array in place.
Result<int64_t, SqlError> count_encoded(Bytes payload, bool object, CancelProbe& probe) {
  int64_t count = 0;
  for (size_t pos = 0; pos < payload.size();) {
    DZ_CHECK(probe.step());
    pos += DZ_TRY(jsonb_read_header(payload.subspan(pos))).size();
    if (object) pos += DZ_TRY(jsonb_read_header(payload.subspan(pos))).size();
    ++count;
  }
  return count;
}

Result<Value, SqlError> length_fn(const Value& doc, const CancelFlag* flag, bool object) {
  const char* error = object ? "jsonb_object_length called on non-object" : "jsonb_array_length called on non-array";
  return checked(flag, [&](CancelProbe& probe) -> Result<Value, SqlError> {
    if (doc.is(ValueKind::Jsonb)) {
      const JsonbHeader h = DZ_TRY(jsonb_read_header(doc.as_bytes()));
      if (h.type != (object ? kJsonbObject : kJsonbArray)) return fail(SqlError::invalid_value(error));
      return Value::integer(DZ_TRY(count_encoded(jsonb_payload(doc.as_bytes(), h), object, probe)));
    }
    JsonValue parsed = DZ_TRY(value_to_json(doc, probe));
    if (object && parsed.is_object()) return Value::integer(static_cast<int64_t>(parsed.as_object().size()));
    if (!object && parsed.is_array()) return Value::integer(static_cast<int64_t>(parsed.as_array().size()));
    return fail(SqlError::invalid_value(error));
  });
}

const char* kind_name(json::JsonKind kind) {
  switch (kind) {
    case json::JsonKind::Null: return "null";
    case json::JsonKind::Bool: return "boolean";
    case json::JsonKind::Number: return "number";
    case json::JsonKind::String: return "string";
    case json::JsonKind::Array: return "array";
    case json::JsonKind::Object: return "object";
  }
  return "null";
}

const char* jsonb_type_name(uint8_t type) {
  static constexpr const char* kNames[8] = {"null",   "boolean", "boolean", "number",
                                            "number", "string",  "array",   "object"};
  return kNames[type & 7];
}

}  // namespace

Result<Value, SqlError> json_object_length_fn(const Value& doc, const CancelFlag* flag) {
  return length_fn(doc, flag, true);
}

Result<Value, SqlError> json_array_length_fn(const Value& doc, const CancelFlag* flag) {
  return length_fn(doc, flag, false);
}

Result<Value, SqlError> json_typeof_fn(const Value& doc, const CancelFlag* flag) {
  return checked(flag, [&](CancelProbe& probe) -> Result<Value, SqlError> {
    if (doc.is(ValueKind::Jsonb)) return Value::text(jsonb_type_name(DZ_TRY(jsonb_read_header(doc.as_bytes())).type));
    JsonValue parsed = DZ_TRY(value_to_json(doc, probe));
    return Value::text(kind_name(parsed.kind()));
  });
}

Result<Value, SqlError> json_pretty_fn(const Value& doc, const CancelFlag* flag) {
  return checked(flag, [&](CancelProbe& probe) -> Result<Value, SqlError> {
    JsonValue parsed = DZ_TRY(value_to_json(doc, probe));
    return Value::text(DZ_TRY(render_json_text(parsed, true, probe)));
  });
}

Result<Value, SqlError> json_valid_fn(const Value& v, const CancelFlag* flag) {
  return checked(flag, [&](CancelProbe& probe) -> Result<Value, SqlError> {
    if (!v.is(ValueKind::Text) && !v.is(ValueKind::Json)) return Value::boolean(false);
    auto parsed = parse_json_text(v.as_text(), probe);
    if (parsed) return Value::boolean(true);
    if (parsed.error().is(SqlErrorKind::InvalidValue)) return Value::boolean(false);
    return fail(std::move(parsed).error());
  });
}

}  // namespace dz::sql
