#include "sql/json/edit.hpp"

#include "sql/json/access.hpp"
#include "sql/json/json_convert.hpp"
#include "sql/json/path_arg.hpp"

namespace dz::sql {

namespace {

bool is_json_kind(const Value& v) { return v.is(ValueKind::Json) || v.is(ValueKind::Jsonb); }

Result<JsonValue, SqlError> concat_trees(JsonValue l, JsonValue r, CancelProbe& probe) {
  if (l.is_object() && r.is_object()) {
    json::JsonObject& merged = l.as_object();
    for (json::JsonMember& m : r.as_object().take_members()) {
      DZ_CHECK(probe.step());
      merged.set(std::move(m.first), std::move(m.second));
    }
    return l;
  }
  json::JsonArray out;
  if (l.is_array()) {
    out = std::move(l.as_array());
  } else {
    out.push_back(std::move(l));
  }
  if (r.is_array()) {
    for (JsonValue& e : r.as_array()) {
      DZ_CHECK(probe.step());
      out.push_back(std::move(e));
    }
  } else {
    out.push_back(std::move(r));
  }
  return JsonValue::array(std::move(out));
}

// Converts the edited tree back and reads the flag once more.
Result<Value, SqlError> finish(JsonValue doc, const DataType& target, CancelProbe& probe) {
  Value out = DZ_TRY(json_to_value(std::move(doc), target, probe));
  DZ_CHECK(probe.poll());
  return out;
}

}  // namespace

Result<Value, SqlError> json_concat(const Value& left, const Value& right, const CancelFlag* flag) {
  CancelProbe probe(flag);
  DZ_CHECK(probe.poll());
  JsonValue l = DZ_TRY(value_to_json(left, probe));
  JsonValue r = DZ_TRY(value_to_json(right, probe));
  JsonValue joined = DZ_TRY(concat_trees(std::move(l), std::move(r), probe));
  const bool jsonb = left.is(ValueKind::Jsonb) || right.is(ValueKind::Jsonb);
  return finish(std::move(joined), jsonb ? ValueKind::Jsonb : ValueKind::Json, probe);
}

Result<Value, SqlError> json_subtract(const Value& left, const Value& right, const CancelFlag* flag) {
  CancelProbe probe(flag);
  DZ_CHECK(probe.poll());
  if (!is_json_kind(left)) return fail(not_json_error(left));
  JsonValue doc = DZ_TRY(value_to_json(left, probe));
  DZ_CHECK(probe.poll());
  if (doc.is_array() && right.is(ValueKind::Integer)) {
    json::JsonArray& items = doc.as_array();
    if (auto at = json_array_position(right.as_integer(), items.size())) json_array_remove(items, *at);
  } else if (doc.is_array() && right.is(ValueKind::Text)) {
    std::string_view t = right.as_text();
    json::JsonArray kept;
    for (JsonValue& e : doc.as_array()) {
      DZ_CHECK(probe.step());
      if (e.is_string() && DZ_TRY(probe.equal_bytes(e.as_string(), t))) continue;
      kept.push_back(std::move(e));
    }
    doc.as_array() = std::move(kept);
  } else if (doc.is_object() && right.is(ValueKind::Text)) {
    json_object_remove(doc.as_object(), right.as_text());
  }
  DZ_CHECK(probe.poll());
  return finish(std::move(doc), left.kind(), probe);
}

Result<Value, SqlError> json_delete_path(const Value& left, const Value& path, const CancelFlag* flag) {
  CancelProbe probe(flag);
  DZ_CHECK(probe.poll());
  if (!is_json_kind(left)) return fail(not_json_error(left));
  JsonValue doc = DZ_TRY(value_to_json(left, probe));
  JsonPathSteps steps = DZ_TRY(parse_path_arg(path, probe));
  if (!steps.empty()) {
    std::span<const JsonPathStep> to_parent(steps.data(), steps.size() - 1);
    for (size_t i = 0; i < to_parent.size(); ++i) DZ_CHECK(probe.step());
    JsonValue* parent = json_lookup_path_ref(doc, to_parent);
    const JsonPathStep& last = steps.back();
    if (parent != nullptr && parent->is_object() && last.kind == JsonPathStep::Kind::Key) {
      json_object_remove(parent->as_object(), last.key);
    } else if (parent != nullptr && parent->is_array() && last.kind == JsonPathStep::Kind::Index) {
      json::JsonArray& items = parent->as_array();
      if (auto at = json_array_position(last.index, items.size())) json_array_remove(items, *at);
    }
  }
  return finish(std::move(doc), left.kind(), probe);
}

}  // namespace dz::sql
