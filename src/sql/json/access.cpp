#include "sql/json/access.hpp"

#include <vector>

#include "json/json_number.hpp"
#include "json/utf8.hpp"
#include "sql/json/json_convert.hpp"
#include "sql/json/json_text.hpp"

namespace dz::sql {

std::optional<size_t> json_array_position(int64_t k, size_t length) {
  const auto n = static_cast<int64_t>(length);
  if (k < 0) k += n;
  if (k < 0 || k >= n) return std::nullopt;
  return static_cast<size_t>(k);
}

Result<std::optional<Bytes>, SqlError> jsonb_array_element_cancellable(Bytes doc, int64_t index, CancelProbe& probe) {
  const JsonbHeader h = DZ_TRY(jsonb_read_header(doc));
  if (h.type != kJsonbArray) return std::optional<Bytes>();
  Bytes payload = jsonb_payload(doc, h);
  if (index >= 0) {
    size_t pos = 0;
    for (int64_t i = 0; pos < payload.size(); ++i) {
      DZ_CHECK(probe.step());
      const JsonbHeader e = DZ_TRY(jsonb_read_header(payload.subspan(pos)));
      if (i == index) return std::optional<Bytes>(payload.subspan(pos, e.size()));
      pos += e.size();
    }
    return std::optional<Bytes>();
  }
  std::vector<std::pair<size_t, size_t>> elements;
  for (size_t pos = 0; pos < payload.size();) {
    DZ_CHECK(probe.step());
    const JsonbHeader e = DZ_TRY(jsonb_read_header(payload.subspan(pos)));
    elements.emplace_back(pos, e.size());
    pos += e.size();
  }
  auto at = json_array_position(index, elements.size());
  if (!at) return std::optional<Bytes>();
  return std::optional<Bytes>(payload.subspan(elements[*at].first, elements[*at].second));
}

Result<std::optional<Bytes>, SqlError> jsonb_array_element(Bytes doc, int64_t index) {
  CancelProbe none;
  return jsonb_array_element_cancellable(doc, index, none);
}

Result<std::optional<Bytes>, SqlError> jsonb_object_field_cancellable(Bytes doc, std::string_view key,
                                                                      CancelProbe& probe) {
  const JsonbHeader h = DZ_TRY(jsonb_read_header(doc));
  if (h.type != kJsonbObject) return std::optional<Bytes>();
  Bytes payload = jsonb_payload(doc, h);
  for (size_t pos = 0; pos < payload.size();) {
    DZ_CHECK(probe.step());
    Bytes at_key = payload.subspan(pos);
    const JsonbHeader k = DZ_TRY(jsonb_read_header(at_key));
    if (k.type != kJsonbString) return fail(SqlError::invalid_value("JSONB object key not string"));
    Bytes at_value = at_key.subspan(k.size());
    const JsonbHeader v = DZ_TRY(jsonb_read_header(at_value));
    if (k.payload_len == key.size() && DZ_TRY(probe.equal_bytes(as_chars(jsonb_payload(at_key, k)), key))) {
      return std::optional<Bytes>(at_value.subspan(0, v.size()));
    }
    pos += k.size() + v.size();
  }
  return std::optional<Bytes>();
}

Result<std::optional<Bytes>, SqlError> jsonb_object_field(Bytes doc, std::string_view key) {
  CancelProbe none;
  return jsonb_object_field_cancellable(doc, key, none);
}

namespace {

const JsonValue* child_by_value(const JsonValue& node, const Value& key) {
  if (node.is_object() && key.is(ValueKind::Text)) return node.as_object().find(key.as_text());
  if (node.is_array() && key.is(ValueKind::Integer)) {
    const json::JsonArray& items = node.as_array();
    auto at = json_array_position(key.as_integer(), items.size());
    return at ? &items[*at] : nullptr;
  }
  return nullptr;
}

// One lenient path step.
const JsonValue* lenient_step(const JsonValue& node, const JsonPathStep& step) {
  if (node.is_object()) {
    return step.kind == JsonPathStep::Kind::Key ? node.as_object().find(step.key) : nullptr;
  }
  if (node.is_array()) {
    std::optional<int64_t> k;
    if (step.kind == JsonPathStep::Kind::Index) k = step.index;
    if (step.kind == JsonPathStep::Kind::Key) k = json::read_i64_text(step.key);
    if (!k) return nullptr;
    auto at = json_array_position(*k, node.as_array().size());
    return at ? &node.as_array()[*at] : nullptr;
  }
  return nullptr;
}

}  // namespace

Result<const JsonValue*, SqlError> json_get_by_value_ref(const JsonValue& node, const Value& key, CancelProbe& probe) {
  DZ_CHECK(probe.step());
  return child_by_value(node, key);
}

std::optional<JsonValue> json_get_by_value(const JsonValue& node, const Value& key) {
  const JsonValue* found = child_by_value(node, key);
  if (found == nullptr) return std::nullopt;
  return *found;
}

Result<const JsonValue*, SqlError> json_get_path(const JsonValue& node, const JsonPathSteps& steps, CancelProbe& probe) {
  const JsonValue* at = &node;
  for (const JsonPathStep& step : steps) {
    DZ_CHECK(probe.step());
    at = lenient_step(*at, step);
    if (at == nullptr) return at;
  }
  return at;
}

std::optional<JsonValue> json_get_path_cloned(const JsonValue& node, const JsonPathSteps& steps) {
  CancelProbe none;
  const JsonValue* found = *json_get_path(node, steps, none);
  if (found == nullptr) return std::nullopt;
  return *found;
}

JsonValue* json_lookup_path_ref(JsonValue& node, std::span<const JsonPathStep> steps) {
  JsonValue* at = &node;
  for (const JsonPathStep& step : steps) {
    if (at->is_object() && step.kind == JsonPathStep::Kind::Key) {
      at = at->as_object().find(step.key);
    } else if (at->is_array() && step.kind == JsonPathStep::Kind::Index) {
      auto pos = json_array_position(step.index, at->as_array().size());
      at = pos ? &at->as_array()[*pos] : nullptr;
    } else {
      at = nullptr;
    }
    if (at == nullptr) return nullptr;
  }
  return at;
}

Result<Value, SqlError> json_value_from_tree(const JsonValue& node, const DataType& target, CancelProbe& probe) {
  if (target.is(ValueKind::Json)) return Value::json(DZ_TRY(render_json_text(node, false, probe)));
  if (target.is(ValueKind::Jsonb)) {
    std::vector<uint8_t> bytes;
    DZ_CHECK(encode_jsonb_cancellable(node, bytes, probe));
    return Value::jsonb(bytes);
  }
  return fail(SqlError::invalid_value("cannot serialize JSON to " + target.display()));
}

Result<Value, SqlError> json_node_text(const JsonValue& node, CancelProbe& probe) {
  switch (node.kind()) {
    case json::JsonKind::Null: return Value::null();
    case json::JsonKind::Bool: return Value::text(node.as_bool() ? "true" : "false");
    case json::JsonKind::Number: return Value::text(node.number_text());
    case json::JsonKind::String: return Value::text(DZ_TRY(json_bytes_to_string(node.as_string(), probe.flag())));
    default: return Value::text(DZ_TRY(render_json_text(node, false, probe)));
  }
}

Result<Value, SqlError> jsonb_slice_text(Bytes slice, CancelProbe& probe) {
  const JsonbHeader h = DZ_TRY(jsonb_read_header(slice));
  switch (h.type) {
    case kJsonbNull: return Value::null();
    case kJsonbTrue: return Value::text("true");
    case kJsonbFalse: return Value::text("false");
    case kJsonbInteger:
    case kJsonbReal: {
      // Decoding the scalar gives the number's text.
      size_t pos = 0;
      JsonValue number = DZ_TRY(jsonb_decode_value(slice, pos, probe));
      return Value::text(number.number_text());
    }
    case kJsonbString: {
      std::string_view s = as_chars(jsonb_payload(slice, h));
      if (json::utf8_error_offset(s)) return fail(SqlError::invalid_value("JSONB string not UTF-8"));
      return Value::text(DZ_TRY(json_bytes_to_string(s, probe.flag())));
    }
    default: {
      JsonValue doc = DZ_TRY(jsonb_decode(slice, probe));
      return Value::text(DZ_TRY(render_json_text(doc, false, probe)));
    }
  }
}

namespace {

// The statement flag is read before the evaluation and before its result.
template <class Body>
Result<Value, SqlError> with_flag_checks(const CancelFlag* flag, Body body) {
  CancelProbe probe(flag);
  DZ_CHECK(probe.poll());
  Value out = DZ_TRY(body(probe));
  DZ_CHECK(probe.poll());
  return out;
}

}  // namespace

Result<Value, SqlError> json_get_op(const Value& doc, const Value& key, bool as_text, const CancelFlag* flag) {
  return with_flag_checks(flag, [&](CancelProbe& probe) -> Result<Value, SqlError> {
    if (doc.is(ValueKind::Jsonb)) {
      std::optional<Bytes> found;
      if (key.is(ValueKind::Text)) {
        found = DZ_TRY(jsonb_object_field_cancellable(doc.as_bytes(), key.as_text(), probe));
      } else if (key.is(ValueKind::Integer)) {
        found = DZ_TRY(jsonb_array_element_cancellable(doc.as_bytes(), key.as_integer(), probe));
      }
      if (!found) return Value::null();
      if (as_text) return jsonb_slice_text(*found, probe);
      return Value::jsonb(*found);
    }
    if (!doc.is(ValueKind::Json)) return fail(not_json_error(doc));
    JsonValue parsed = DZ_TRY(value_to_json(doc, probe));
    const JsonValue* found = DZ_TRY(json_get_by_value_ref(parsed, key, probe));
    if (found == nullptr) return Value::null();
    if (as_text) return json_node_text(*found, probe);
    return json_value_from_tree(*found, ValueKind::Json, probe);
  });
}

Result<Value, SqlError> json_get_path_op(const Value& doc, const Value& path, bool as_text, const CancelFlag* flag) {
  return with_flag_checks(flag, [&](CancelProbe& probe) -> Result<Value, SqlError> {
    if (!doc.is(ValueKind::Json) && !doc.is(ValueKind::Jsonb)) return fail(not_json_error(doc));
    JsonValue parsed = DZ_TRY(value_to_json(doc, probe));
    JsonPathSteps steps = DZ_TRY(parse_path_arg(path, probe));
    const JsonValue* found = DZ_TRY(json_get_path(parsed, steps, probe));
    if (found == nullptr) return Value::null();
    if (as_text) return json_node_text(*found, probe);
    return json_value_from_tree(*found, doc.kind(), probe);
  });
}

}  // namespace dz::sql
