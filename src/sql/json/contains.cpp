#include "sql/json/contains.hpp"

#include "sql/json/json_convert.hpp"
#include "sql/json/json_text.hpp"

namespace dz::sql {

Result<uint64_t, SqlError> jsonb_value_size(Bytes bytes) { return DZ_TRY(jsonb_read_header(bytes)).size(); }

namespace {

// A member of an encoded object: key payload and value slice.
struct EncodedMember {
  std::string_view key;
  Bytes value;
  JsonbHeader value_header;
  size_t size;
};

Result<EncodedMember, SqlError> read_member(Bytes payload, size_t pos) {
  Bytes at = payload.subspan(pos);
  const JsonbHeader k = DZ_TRY(jsonb_read_header(at));
  Bytes at_value = at.subspan(k.size());
  const JsonbHeader v = DZ_TRY(jsonb_read_header(at_value));
  return EncodedMember{as_chars(jsonb_payload(at, k)), at_value.subspan(0, v.size()), v, k.size() + v.size()};
}

Result<bool, SqlError> contains_bytes(Bytes a, Bytes b, CancelProbe& probe, int depth) {
  DZ_CHECK(probe.step());
  const JsonbHeader ha = DZ_TRY(jsonb_read_header(a));
  const JsonbHeader hb = DZ_TRY(jsonb_read_header(b));
  a = a.subspan(0, ha.size());
  b = b.subspan(0, hb.size());
  const bool a_container = ha.type == kJsonbArray || ha.type == kJsonbObject;
  const bool b_container = hb.type == kJsonbArray || hb.type == kJsonbObject;
  if (a_container && b_container && depth + 1 > json::kMaxJsonDepth) return fail(json_depth_error());
  Bytes pa = jsonb_payload(a, ha);
  Bytes pb = jsonb_payload(b, hb);

  if (ha.type == kJsonbObject) {
    if (hb.type != kJsonbObject) return false;
    if (pb.empty()) return true;
    if (pa.empty()) {
      DZ_TRY(read_member(pb, 0));
      return false;
    }
    for (size_t ib = 0; ib < pb.size();) {
      DZ_CHECK(probe.step());
      const EncodedMember mb = DZ_TRY(read_member(pb, ib));
      bool found = false;
      for (size_t ia = 0; ia < pa.size();) {
        DZ_CHECK(probe.step());
        const EncodedMember ma = DZ_TRY(read_member(pa, ia));
        if (DZ_TRY(probe.equal_bytes(ma.key, mb.key))) {
          if (ma.value_header.type != mb.value_header.type) return false;
          // A scalar holds only an equal scalar: the value bytes the member
          // reads already bound are compared where they lie, with no
          // descent to read their headers again.
          const bool scalar = mb.value_header.type != kJsonbArray && mb.value_header.type != kJsonbObject;
          if (scalar ? !DZ_TRY(probe.equal_bytes(as_chars(ma.value), as_chars(mb.value)))
                     : !DZ_TRY(contains_bytes(ma.value, mb.value, probe, depth + 1))) {
            return false;
          }
          found = true;
          break;
        }
        ia += ma.size;
      }
      if (!found) return false;
      ib += mb.size;
    }
    return true;
  }

  if (ha.type == kJsonbArray) {
    if (hb.type == kJsonbObject) return false;
    if (hb.type == kJsonbArray) {
      if (pb.empty()) return true;
      if (pa.empty()) {
        DZ_TRY(jsonb_read_header(pb));
        return false;
      }
      for (size_t ib = 0; ib < pb.size();) {
        DZ_CHECK(probe.step());
        const JsonbHeader eb = DZ_TRY(jsonb_read_header(pb.subspan(ib)));
        Bytes elem_b = pb.subspan(ib, eb.size());
        bool matched = false;
        for (size_t ia = 0; ia < pa.size();) {
          DZ_CHECK(probe.step());
          const JsonbHeader ea = DZ_TRY(jsonb_read_header(pa.subspan(ia)));
          if (ea.type == eb.type && DZ_TRY(contains_bytes(pa.subspan(ia, ea.size()), elem_b, probe, depth + 1))) {
            matched = true;
            break;
          }
          ia += ea.size();
        }
        if (!matched) return false;
        ib += eb.size();
      }
      return true;
    }
    // A scalar against the elements of a top-level array.
    for (size_t ia = 0; ia < pa.size();) {
      DZ_CHECK(probe.step());
      const JsonbHeader ea = DZ_TRY(jsonb_read_header(pa.subspan(ia)));
      if (DZ_TRY(probe.equal_bytes(as_chars(pa.subspan(ia, ea.size())), as_chars(b)))) return true;
      ia += ea.size();
    }
    return false;
  }

  return probe.equal_bytes(as_chars(a), as_chars(b));
}

// JSON equality; numbers by their text.
Result<bool, SqlError> json_equal(const JsonValue& a, const JsonValue& b, CancelProbe& probe) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::JsonKind::String: return probe.equal_bytes(a.as_string(), b.as_string());
    case json::JsonKind::Number: return probe.equal_bytes(a.number_text(), b.number_text());
    default: return a == b;
  }
}

Result<bool, SqlError> contains_tree(const JsonValue& a, const JsonValue& b, CancelProbe& probe) {
  DZ_CHECK(probe.step());
  if (a.is_array()) {
    const json::JsonArray& items = a.as_array();
    if (b.is_array()) {
      for (const JsonValue& eb : b.as_array()) {
        DZ_CHECK(probe.step());
        bool matched = false;
        for (const JsonValue& ea : items) {
          DZ_CHECK(probe.step());
          if (ea.kind() == eb.kind() && DZ_TRY(contains_tree(ea, eb, probe))) {
            matched = true;
            break;
          }
        }
        if (!matched) return false;
      }
      return true;
    }
    if (b.is_object()) return false;
    for (const JsonValue& ea : items) {
      DZ_CHECK(probe.step());
      if (DZ_TRY(json_equal(ea, b, probe))) return true;
    }
    return false;
  }
  if (a.is_object() && b.is_object()) {
    for (const json::JsonMember& mb : b.as_object()) {
      DZ_CHECK(probe.step());
      const JsonValue* va = a.as_object().find(mb.first);
      if (va == nullptr || va->kind() != mb.second.kind()) return false;
      if (!DZ_TRY(contains_tree(*va, mb.second, probe))) return false;
    }
    return true;
  }
  return json_equal(a, b, probe);
}

}  // namespace

Result<bool, SqlError> jsonb_contains_cancellable(Bytes a, Bytes b, CancelProbe& probe) {
  return contains_bytes(a, b, probe, 0);
}

Result<bool, SqlError> jsonb_contains(Bytes a, Bytes b) {
  CancelProbe none;
  return contains_bytes(a, b, none, 0);
}

Result<bool, SqlError> json_contains_tree_cancellable(const JsonValue& a, const JsonValue& b, CancelProbe& probe) {
  return contains_tree(a, b, probe);
}

bool json_contains_tree(const JsonValue& a, const JsonValue& b) {
  CancelProbe none;
  return *contains_tree(a, b, none);
}

Result<Value, SqlError> json_contains_op(const Value& container, const Value& contained, const CancelFlag* flag) {
  CancelProbe probe(flag);
  DZ_CHECK(probe.poll());
  bool result;
  if (container.is(ValueKind::Jsonb) && contained.is(ValueKind::Jsonb)) {
    result = DZ_TRY(jsonb_contains_cancellable(container.as_bytes(), contained.as_bytes(), probe));
  } else {
    JsonValue a = DZ_TRY(value_to_json(container, probe));
    JsonValue b = DZ_TRY(value_to_json(contained, probe));
    result = DZ_TRY(contains_tree(a, b, probe));
  }
  DZ_CHECK(probe.poll());
  return Value::boolean(result);
}

Result<Value, SqlError> jsonb_has_key(const Value& doc, const Value& key, const CancelFlag* flag) {
  CancelProbe probe(flag);
  DZ_CHECK(probe.poll());
  if (!key.is(ValueKind::Text)) return fail(SqlError::type_mismatch("TEXT key", key.data_type().display()));
  std::string_view k = key.as_text();
  bool found = false;
  if (doc.is(ValueKind::Jsonb)) {
    Bytes bytes = doc.as_bytes();
    const JsonbHeader h = DZ_TRY(jsonb_read_header(bytes));
    Bytes payload = jsonb_payload(bytes, h);
    if (h.type == kJsonbArray) {
      for (size_t pos = 0; pos < payload.size() && !found;) {
        DZ_CHECK(probe.step());
        Bytes at = payload.subspan(pos);
        const JsonbHeader e = DZ_TRY(jsonb_read_header(at));
        if (e.type == kJsonbString) found = DZ_TRY(probe.equal_bytes(as_chars(jsonb_payload(at, e)), k));
        pos += e.size();
      }
    } else if (h.type == kJsonbObject) {
      for (size_t pos = 0; pos < payload.size() && !found;) {
        DZ_CHECK(probe.step());
        const EncodedMember m = DZ_TRY(read_member(payload, pos));
        found = DZ_TRY(probe.equal_bytes(m.key, k));
        pos += m.size;
      }
    }
  } else {
    JsonValue parsed = DZ_TRY(value_to_json(doc, probe));
    if (parsed.is_object()) {
      found = parsed.as_object().find(k) != nullptr;
    } else if (parsed.is_array()) {
      for (const JsonValue& e : parsed.as_array()) {
        DZ_CHECK(probe.step());
        if (e.is_string() && DZ_TRY(probe.equal_bytes(e.as_string(), k))) {
          found = true;
          break;
        }
      }
    }
  }
  DZ_CHECK(probe.poll());
  return Value::boolean(found);
}

Result<std::vector<std::string>, SqlError> json_key_list_arg(const Value& keys, CancelProbe& probe) {
  if (keys.is(ValueKind::Text)) return std::vector<std::string>{std::string(keys.as_text())};
  if (!keys.is(ValueKind::Json) && !keys.is(ValueKind::Jsonb)) {
    return fail(SqlError::type_mismatch("TEXT array or JSON array", keys.data_type().display()));
  }
  JsonValue parsed = DZ_TRY(value_to_json(keys, probe));
  if (!parsed.is_array()) return fail(SqlError::invalid_value("expected JSON text array"));
  std::vector<std::string> out;
  for (JsonValue& e : parsed.as_array()) {
    DZ_CHECK(probe.step());
    if (!e.is_string()) return fail(SqlError::invalid_value("array elements must be strings"));
    out.push_back(std::move(e.as_string()));
  }
  return out;
}

namespace {

Result<Value, SqlError> has_keys(const Value& doc, const Value& keys, const CancelFlag* flag, bool all) {
  CancelProbe probe(flag);
  DZ_CHECK(probe.poll());
  JsonValue parsed = DZ_TRY(value_to_json(doc, probe));
  std::vector<std::string> list = DZ_TRY(json_key_list_arg(keys, probe));
  bool result;
  if (parsed.is_object()) {
    result = all;
    for (const std::string& k : list) {
      DZ_CHECK(probe.step());
      bool present = parsed.as_object().find(k) != nullptr;
      if (all && !present) {
        result = false;
        break;
      }
      if (!all && present) {
        result = true;
        break;
      }
    }
  } else {
    result = all && list.empty();
  }
  DZ_CHECK(probe.poll());
  return Value::boolean(result);
}

}  // namespace

Result<Value, SqlError> jsonb_has_any_key(const Value& doc, const Value& keys, const CancelFlag* flag) {
  return has_keys(doc, keys, flag, false);
}

Result<Value, SqlError> jsonb_has_all_keys(const Value& doc, const Value& keys, const CancelFlag* flag) {
  return has_keys(doc, keys, flag, true);
}

Result<std::string, SqlError> text_path_arg(const Value& path, CancelProbe& probe) {
  if (!path.is(ValueKind::Text) && !path.is(ValueKind::Json)) {
    return fail(SqlError::type_mismatch("TEXT path", path.data_type().display()));
  }
  std::string out;
  DZ_CHECK(probe.append_bytes(out, path.as_text()));
  return out;
}

Result<std::string, SqlError> json_path_arg_text(const Value& path) {
  CancelProbe none;
  return text_path_arg(path, none);
}

}  // namespace dz::sql
