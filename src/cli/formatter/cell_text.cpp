#include "cli/formatter/cell_text.hpp"

#include <cmath>

#include "cli/formatter/number_text.hpp"
#include "datetime/format.hpp"
#include "json/json_reader.hpp"
#include "sql/eval/value_text.hpp"
#include "sql/fts/tsquery.hpp"
#include "sql/fts/tsvector_text.hpp"
#include "sql/json/json_convert.hpp"
#include "sql/json/jsonb.hpp"

namespace dz::cli {

using sql::Value;
using sql::ValueKind;

std::string cell_text(const Value& v, std::string_view null_value) {
  switch (v.kind()) {
    case ValueKind::Null: return std::string(null_value);
    case ValueKind::Integer: return std::to_string(v.as_integer());
    case ValueKind::Real: return real_plain_text(v.as_real());
    case ValueKind::Text:
    case ValueKind::Json: return std::string(v.as_text());
    case ValueKind::Blob: return "X'" + sql::hex_upper(v.as_bytes()) + "'";
    case ValueKind::Boolean: return v.as_bool() ? "true" : "false";
    case ValueKind::Time: return datetime::format_time(v.as_time());
    case ValueKind::Date: return datetime::format_date(v.as_date());
    case ValueKind::Timestamp: return datetime::format_timestamp(v.as_timestamp());
    case ValueKind::Interval: {
      const auto& iv = v.as_interval();
      return datetime::format_interval(iv.months, iv.days, iv.micros);
    }
    case ValueKind::Jsonb: {
      auto t = sql::jsonb_to_text(v.as_bytes());
      return t ? std::move(*t) : std::string();
    }
    case ValueKind::TsVector: return sql::fts::tsvector_to_text_or_invalid(v.as_bytes());
    case ValueKind::TsQuery: return sql::fts::tsquery_to_text(v.as_bytes());
    default: return sql::value_display(v);
  }
}

std::string csv_field(std::string_view field) {
  if (field.find_first_of(",\"\n\r") == std::string_view::npos) return std::string(field);
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

namespace {

json::JsonValue real_json(double d) {
  if (!std::isfinite(d)) return json::JsonValue::null();
  return json::JsonValue::number_from_valid_text(real_json_text(d));
}

}  // namespace

json::JsonValue json_cell_value(const Value& v) {
  using json::JsonValue;
  switch (v.kind()) {
    case ValueKind::Null: return JsonValue::null();
    case ValueKind::Integer: return JsonValue::from_i64(v.as_integer());
    case ValueKind::Real: return real_json(v.as_real());
    case ValueKind::Text: return JsonValue::string(std::string(v.as_text()));
    case ValueKind::Blob: {
      json::JsonObject o;
      o.set("$blob", JsonValue::string(sql::hex_upper(v.as_bytes())));
      return JsonValue::object(std::move(o));
    }
    case ValueKind::Boolean: return JsonValue::boolean(v.as_bool());
    case ValueKind::Json: {
      auto parsed = json::json_from_str(v.as_text());
      if (parsed) return std::move(*parsed);
      return JsonValue::string(std::string(v.as_text()));
    }
    case ValueKind::Jsonb: {
      auto decoded = sql::jsonb_decode(v.as_bytes());
      return decoded ? std::move(*decoded) : JsonValue::null();
    }
    case ValueKind::Array: {
      json::JsonArray items;
      for (const Value& e : v.as_array()) items.push_back(json_cell_value(e));
      return JsonValue::array(std::move(items));
    }
    case ValueKind::Vector: {
      json::JsonArray items;
      for (float f : v.as_vector()) items.push_back(real_json(static_cast<double>(f)));
      return JsonValue::array(std::move(items));
    }
    default: return JsonValue::string(cell_text(v, "NULL"));
  }
}

}  // namespace dz::cli
