#include "sql/json/set_functions.hpp"

#include "json/json_number.hpp"
#include "sql/json/cast_hook.hpp"
#include "sql/json/json_convert.hpp"
#include "sql/json/json_text.hpp"

namespace dz::sql {

namespace {

enum class SetFunction : uint8_t { Each, EachText, ObjectKeys, ArrayElements, ArrayElementsText };

struct SetFunctionInfo {
  SetFunction function;
  bool jsonb;
};

std::optional<SetFunctionInfo> lookup_set_function(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const bool jsonb = upper.starts_with("JSONB_");
  std::string_view rest = std::string_view(upper).substr(jsonb ? 6 : upper.starts_with("JSON_") ? 5 : upper.size());
  if (rest == "EACH") return SetFunctionInfo{SetFunction::Each, jsonb};
  if (rest == "EACH_TEXT") return SetFunctionInfo{SetFunction::EachText, jsonb};
  if (rest == "OBJECT_KEYS") return SetFunctionInfo{SetFunction::ObjectKeys, jsonb};
  if (rest == "ARRAY_ELEMENTS") return SetFunctionInfo{SetFunction::ArrayElements, jsonb};
  if (rest == "ARRAY_ELEMENTS_TEXT") return SetFunctionInfo{SetFunction::ArrayElementsText, jsonb};
  return std::nullopt;
}

std::vector<std::string> set_function_columns(SetFunction f) {
  switch (f) {
    case SetFunction::Each:
    case SetFunction::EachText: return {"key", "value"};
    case SetFunction::ObjectKeys: return {"key"};
    default: return {"value"};
  }
}

bool wants_object(SetFunction f) {
  return f == SetFunction::Each || f == SetFunction::EachText || f == SetFunction::ObjectKeys;
}

// The TEXT of a node for the _TEXT functions: a string's characters, else the
// compact JSON text (so JSON null is the text "null").
Result<Value, SqlError> node_text(const json::JsonValue& node, CancelProbe& probe) {
  if (node.is_string()) return Value::text(DZ_TRY(json_bytes_to_string(node.as_string(), probe.flag())));
  return Value::text(DZ_TRY(render_json_text(node, false, probe)));
}

class SetFunctionRows final : public JsonRowSource {
 public:
  SetFunctionRows(SetFunctionInfo info, std::optional<json::JsonValue> doc, const CancelFlag* flag)
      : info_(info), columns_(set_function_columns(info.function)), doc_(std::move(doc)), probe_(flag) {}

  const std::vector<std::string>& column_names() const override { return columns_; }

  Result<std::optional<Row>, SqlError> next() override {
    if (!doc_) return std::optional<Row>();
    const size_t count = doc_->is_object() ? doc_->as_object().size() : doc_->as_array().size();
    if (pos_ >= count) {
      DZ_CHECK(probe_.poll());
      return std::optional<Row>();
    }
    DZ_CHECK(probe_.step());
    const size_t i = pos_++;
    const DataType kind = info_.jsonb ? ValueKind::Jsonb : ValueKind::Json;
    Row row;
    if (doc_->is_object()) {
      const json::JsonMember& m = doc_->as_object().members()[i];
      row.push_back(Value::text(m.first));
      if (info_.function == SetFunction::Each) row.push_back(DZ_TRY(json_to_value(m.second, kind, probe_)));
      if (info_.function == SetFunction::EachText) row.push_back(DZ_TRY(node_text(m.second, probe_)));
    } else {
      const json::JsonValue& e = doc_->as_array()[i];
      if (info_.function == SetFunction::ArrayElements) {
        row.push_back(DZ_TRY(json_to_value(e, kind, probe_)));
      } else {
        row.push_back(DZ_TRY(node_text(e, probe_)));
      }
    }
    return std::optional<Row>(std::move(row));
  }

 private:
  SetFunctionInfo info_;
  std::vector<std::string> columns_;
  std::optional<json::JsonValue> doc_;  // none for a NULL argument
  size_t pos_ = 0;
  CancelProbe probe_;
};

}  // namespace

Result<std::unique_ptr<JsonRowSource>, SqlError> open_json_table_function(std::string_view name,
                                                                          std::span<const Value> args,
                                                                          const CancelFlag* flag) {
  CancelProbe probe(flag);
  DZ_CHECK(probe.poll());
  auto info = lookup_set_function(name);
  if (!info) return fail(SqlError::unsupported("set-returning function: " + std::string(name)));
  if (args.size() != 1) return fail(SqlError::invalid_value(std::string(name) + " requires 1 argument"));
  std::optional<json::JsonValue> doc;
  if (!args[0].is_null()) {
    doc = DZ_TRY(value_to_json(args[0], probe));
    if (wants_object(info->function) && !doc->is_object()) {
      return fail(SqlError::invalid_value(std::string(name) + " requires JSON object"));
    }
    if (!wants_object(info->function) && !doc->is_array()) {
      return fail(SqlError::invalid_value(std::string(name) + " requires JSON array"));
    }
  }
  return std::unique_ptr<JsonRowSource>(new SetFunctionRows(*info, std::move(doc), flag));
}

Result<JsonRowSet, SqlError> eval_json_table_function(std::string_view name, std::span<const Value> args,
                                                      const CancelFlag* flag) {
  auto source = DZ_TRY(open_json_table_function(name, args, flag));
  return collect_json_rows(*source);
}

SqlError populate_record_object_error() {
  return SqlError::invalid_value("jsonb_populate_record requires JSON object");
}

SqlError populate_recordset_array_error() {
  return SqlError::invalid_value("jsonb_populate_recordset requires JSON array");
}

namespace {

// The value a member has on its own: BOOLEAN, INTEGER, REAL (NULL when the
// number fits neither), TEXT for strings and the compact text of containers.
Result<Value, SqlError> natural_value(const json::JsonValue& node) {
  switch (node.kind()) {
    case json::JsonKind::Bool: return Value::boolean(node.as_bool());
    case json::JsonKind::Number: {
      if (auto i = json::read_i64_text(node.number_text())) return Value::integer(*i);
      if (auto d = json::read_double_text(node.number_text())) return Value::real(*d);
      return Value::null();
    }
    case json::JsonKind::String: return Value::text(node.as_string());
    default: {
      std::string text;
      DZ_CHECK(write_json_compact_sql(node, text));
      return Value::text(text);
    }
  }
}

Result<Value, SqlError> column_value(const json::JsonValue* member, const JsonRecordColumn& column,
                                     CancelProbe& probe) {
  if (member == nullptr || member->is_null()) return Value::null();
  if (column.type.is(ValueKind::Text) && member->is_string()) {
    return Value::text(DZ_TRY(json_bytes_to_string(member->as_string(), probe.flag())));
  }
  if (column.type.is(ValueKind::Json) || column.type.is(ValueKind::Jsonb)) {
    return json_to_value(*member, column.type, probe);
  }
  DZ_CHECK(probe.poll());
  Value natural = DZ_TRY(natural_value(*member));
  Value cast = natural.is_null() ? Value::null() : DZ_TRY(json_cast_value(natural, column.type));
  DZ_CHECK(probe.poll());
  return cast;
}

}  // namespace

Result<Row, SqlError> json_populate_row(const json::JsonObject& members, std::span<const JsonRecordColumn> columns,
                                        const CancelFlag* flag) {
  CancelProbe probe(flag);
  DZ_CHECK(probe.poll());
  Row row;
  row.reserve(columns.size());
  for (const JsonRecordColumn& column : columns) {
    DZ_CHECK(probe.step());
    row.push_back(DZ_TRY(column_value(members.find(column.name), column, probe)));
  }
  DZ_CHECK(probe.poll());
  return row;
}

namespace {

class PopulateRows final : public JsonRowSource {
 public:
  PopulateRows(json::JsonValue array, std::vector<JsonRecordColumn> columns, const CancelFlag* flag)
      : array_(std::move(array)), columns_(std::move(columns)), flag_(flag) {
    for (const JsonRecordColumn& c : columns_) names_.push_back(c.name);
  }

  const std::vector<std::string>& column_names() const override { return names_; }

  Result<std::optional<Row>, SqlError> next() override {
    const json::JsonArray& elements = array_.as_array();
    if (pos_ >= elements.size()) return std::optional<Row>();
    // The flag is read at the first element and every 256th after it.
    if ((pos_ & 0xFF) == 0 && flag_ != nullptr && flag_->is_cancelled()) return fail(SqlError::interrupted());
    const json::JsonValue& element = elements[pos_++];
    if (!element.is_object()) {
      return fail(SqlError::invalid_value("jsonb_populate_recordset array elements must be objects"));
    }
    return std::optional<Row>(DZ_TRY(json_populate_row(element.as_object(), columns_, flag_)));
  }

 private:
  json::JsonValue array_;
  std::vector<JsonRecordColumn> columns_;
  std::vector<std::string> names_;
  const CancelFlag* flag_;
  size_t pos_ = 0;
};

}  // namespace

Result<std::unique_ptr<JsonRowSource>, SqlError> open_json_populate_source(json::JsonValue array,
                                                                           std::vector<JsonRecordColumn> columns,
                                                                           const CancelFlag* flag) {
  if (!array.is_array()) return fail(populate_recordset_array_error());
  return std::unique_ptr<JsonRowSource>(new PopulateRows(std::move(array), std::move(columns), flag));
}

Result<std::vector<Row>, SqlError> eval_json_populate_source(const json::JsonArray& elements,
                                                             std::span<const JsonRecordColumn> columns,
                                                             const CancelFlag* flag) {
  PopulateRows source(json::JsonValue::array(elements), {columns.begin(), columns.end()}, flag);
  JsonRowSet set = DZ_TRY(collect_json_rows(source));
  return std::move(set.rows);
}

}  // namespace dz::sql
