#include "sql/json/build.hpp"

#include <cmath>

#include "sql/json/access.hpp"
#include "sql/json/contains.hpp"
#include "sql/json/json_convert.hpp"
#include "sql/json/json_text.hpp"
#include "sql/json/value_text.hpp"

namespace dz::sql {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// `depth` counts the ARRAY values around `v`, so that nesting beyond the
// JSON limit is refused while descending.
Result<JsonValue, SqlError> to_tree(const Value& v, CancelProbe& probe, int depth) {
  DZ_CHECK(probe.step());
  switch (v.kind()) {
    case ValueKind::Null: return JsonValue::null();
    case ValueKind::Integer: return JsonValue::from_i64(v.as_integer());
    case ValueKind::Real: {
      auto number = JsonValue::from_double(v.as_real());
      if (!number) return fail(SqlError::invalid_value("non-finite number"));
      return std::move(*number);
    }
    case ValueKind::Text: return JsonValue::string(DZ_TRY(json_bytes_to_string(v.as_text(), probe.flag())));
    case ValueKind::Blob: {
      DZ_CHECK(probe.poll());
      auto bytes = v.as_bytes();
      std::string hex;
      hex.reserve(bytes.size() * 2);
      for (uint8_t b : bytes) {
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 0xF]);
      }
      DZ_CHECK(probe.poll());
      return JsonValue::string(std::move(hex));
    }
    case ValueKind::Boolean: return JsonValue::boolean(v.as_bool());
    case ValueKind::Json:
    case ValueKind::Jsonb: {
      JsonValue doc = DZ_TRY(value_to_json(v, probe));
      if (depth + json::json_depth(doc) > json::kMaxJsonDepth) return fail(json_depth_error());
      return doc;
    }
    case ValueKind::Array: {
      if (depth + 1 > json::kMaxJsonDepth) return fail(json_depth_error());
      json::JsonArray items;
      for (const Value& e : v.as_array()) items.push_back(DZ_TRY(to_tree(e, probe, depth + 1)));
      return JsonValue::array(std::move(items));
    }
    case ValueKind::Vector: {
      json::JsonArray items;
      for (float f : v.as_vector()) {
        DZ_CHECK(probe.step());
        auto number = JsonValue::from_double(static_cast<double>(f));
        items.push_back(number ? std::move(*number) : JsonValue::null());
      }
      return JsonValue::array(std::move(items));
    }
    default:  // TIME, DATE, TIMESTAMP, INTERVAL, TSVECTOR, TSQUERY
      return JsonValue::string(DZ_TRY(json_value_display_text(v)));
  }
}

// The frame of every function here: the flag read on entry, the work, the
// conversion to the target kind, and the flag read once more.
template <class Body>
Result<Value, SqlError> build(const CancelFlag* flag, const DataType& target, Body body) {
  CancelProbe probe(flag);
  DZ_CHECK(probe.poll());
  JsonValue doc = DZ_TRY(body(probe));
  Value out = DZ_TRY(json_to_value(std::move(doc), target, probe));
  DZ_CHECK(probe.poll());
  return out;
}

}  // namespace

Result<JsonValue, SqlError> value_to_json_tree(const Value& v, CancelProbe& probe) { return to_tree(v, probe, 0); }

Result<Value, SqlError> json_object_fn(std::span<const Value> args, const CancelFlag* flag) {
  return build(flag, ValueKind::Json, [&](CancelProbe& probe) -> Result<JsonValue, SqlError> {
    json::JsonObject object;
    if (args.size() == 1) {
      JsonValue list = DZ_TRY(value_to_json(args[0], probe));
      if (!list.is_array()) return fail(SqlError::invalid_value("json_object expects text array"));
      json::JsonArray& items = list.as_array();
      for (size_t i = 0; i + 1 < items.size(); i += 2) {
        DZ_CHECK(probe.step());
        if (!items[i].is_string()) return fail(SqlError::invalid_value("json_object key must be string"));
        object.set(std::move(items[i].as_string()), std::move(items[i + 1]));
      }
    } else if (args.size() == 2) {
      std::vector<std::string> keys = DZ_TRY(json_key_list_arg(args[0], probe));
      std::vector<std::string> values = DZ_TRY(json_key_list_arg(args[1], probe));
      if (keys.size() != values.size()) {
        return fail(SqlError::invalid_value("json_object: keys and values must be same length"));
      }
      for (size_t i = 0; i < keys.size(); ++i) {
        DZ_CHECK(probe.step());
        object.set(std::move(keys[i]), JsonValue::string(std::move(values[i])));
      }
    } else {
      return fail(SqlError::invalid_value("json_object requires 1 or 2 arguments"));
    }
    return JsonValue::object(std::move(object));
  });
}

Result<Value, SqlError> to_json_fn(const Value& v, const DataType& target, const CancelFlag* flag) {
  return build(flag, target, [&](CancelProbe& probe) { return value_to_json_tree(v, probe); });
}

Result<Value, SqlError> json_build_array_fn(std::span<const Value> args, const DataType& target,
                                            const CancelFlag* flag) {
  return build(flag, target, [&](CancelProbe& probe) -> Result<JsonValue, SqlError> {
    json::JsonArray items;
    items.reserve(args.size());
    for (const Value& a : args) items.push_back(DZ_TRY(to_tree(a, probe, 1)));
    return JsonValue::array(std::move(items));
  });
}

Result<Value, SqlError> json_build_object_fn(std::span<const Value> args, const DataType& target,
                                             const CancelFlag* flag) {
  return build(flag, target, [&](CancelProbe& probe) -> Result<JsonValue, SqlError> {
    if (args.size() % 2 != 0) {
      return fail(SqlError::invalid_value("jsonb_build_object requires an even number of arguments"));
    }
    json::JsonObject object;
    for (size_t i = 0; i < args.size(); i += 2) {
      DZ_CHECK(probe.step());
      if (args[i].is_null()) continue;
      std::string name = DZ_TRY(json_value_display_text(args[i]));
      object.set(std::move(name), DZ_TRY(to_tree(args[i + 1], probe, 1)));
    }
    return JsonValue::object(std::move(object));
  });
}

namespace {

Result<Value, SqlError> insert_or_set(const Value& doc, const Value& path, const Value& new_value, bool insert_mode,
                                      bool option, const DataType& target, const CancelFlag* flag) {
  return build(flag, target, [&](CancelProbe& probe) -> Result<JsonValue, SqlError> {
    JsonValue tree = DZ_TRY(value_to_json(doc, probe));
    JsonPathSteps steps = DZ_TRY(parse_path_arg(path, probe));
    JsonValue node = new_value.is(ValueKind::Text) ? DZ_TRY(parse_json_text(new_value.as_text(), probe))
                                                   : DZ_TRY(value_to_json_tree(new_value, probe));
    DZ_CHECK(probe.poll());
    DZ_CHECK(json_set_at_path(tree, steps, std::move(node), insert_mode, option));
    DZ_CHECK(probe.poll());
    return tree;
  });
}

}  // namespace

Result<Value, SqlError> json_insert_fn(const Value& doc, const Value& path, const Value& new_value,
                                       bool insert_after, const DataType& target, const CancelFlag* flag) {
  return insert_or_set(doc, path, new_value, true, insert_after, target, flag);
}

Result<Value, SqlError> json_set_fn(const Value& doc, const Value& path, const Value& new_value,
                                    bool create_missing, const DataType& target, const CancelFlag* flag) {
  return insert_or_set(doc, path, new_value, false, create_missing, target, flag);
}

Result<void, SqlError> json_set_at_path(JsonValue& doc, const JsonPathSteps& steps, JsonValue node, bool insert_mode,
                                        bool option) {
  if (steps.empty()) return {};
  JsonValue* parent = json_lookup_path_ref(doc, std::span<const JsonPathStep>(steps.data(), steps.size() - 1));
  if (parent == nullptr) return {};
  const JsonPathStep& last = steps.back();
  if (parent->is_array() && last.kind == JsonPathStep::Kind::Index) {
    json::JsonArray& items = parent->as_array();
    const auto n = static_cast<int64_t>(items.size());
    const int64_t k = last.index;
    int64_t p;
    if (k >= 0) {
      p = std::min(k, n);
    } else if (-(k + 1) >= n) {  // -k > n, written without overflowing at INT64_MIN
      if (insert_mode || option) items.insert(items.begin(), std::move(node));
      return {};
    } else {
      p = n + k;
    }
    if (insert_mode) {
      if (option && p < n) ++p;
      items.insert(items.begin() + p, std::move(node));
    } else if (p < n) {
      items[static_cast<size_t>(p)] = std::move(node);
    } else if (option) {
      items.push_back(std::move(node));
    }
    return {};
  }
  if (parent->is_object() && last.kind == JsonPathStep::Kind::Key) {
    json::JsonObject& object = parent->as_object();
    if (JsonValue* existing = object.find(last.key)) {
      if (insert_mode) {
        return fail(SqlError::invalid_value("cannot replace existing key; jsonb_set replaces a key's value"));
      }
      *existing = std::move(node);
    } else if (insert_mode || option) {
      object.set(last.key, std::move(node));
    }
  }
  return {};
}

Result<void, SqlError> json_strip_nulls_tree(JsonValue& node, CancelProbe& probe) {
  DZ_CHECK(probe.step());
  if (node.is_array()) {
    for (JsonValue& e : node.as_array()) DZ_CHECK(json_strip_nulls_tree(e, probe));
  } else if (node.is_object()) {
    std::vector<json::JsonMember> kept;
    for (json::JsonMember& m : node.as_object().take_members()) {
      DZ_CHECK(probe.step());
      if (m.second.is_null()) continue;
      kept.push_back(std::move(m));
    }
    for (json::JsonMember& m : kept) DZ_CHECK(json_strip_nulls_tree(m.second, probe));
    node = JsonValue::object(json::JsonObject::from_members(std::move(kept)));
  }
  return {};
}

Result<Value, SqlError> json_strip_nulls_fn(const Value& v, const DataType& target, const CancelFlag* flag) {
  return build(flag, target, [&](CancelProbe& probe) -> Result<JsonValue, SqlError> {
    JsonValue doc = DZ_TRY(value_to_json(v, probe));
    DZ_CHECK(json_strip_nulls_tree(doc, probe));
    return doc;
  });
}

}  // namespace dz::sql
