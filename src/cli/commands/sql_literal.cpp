#include <cmath>

#include <fmt/format.h>

#include "cli/commands/dump.hpp"
#include "cli/formatter/number_text.hpp"
#include "datetime/format.hpp"
#include "json/json_writer.hpp"
#include "sql/datetime/number_text.hpp"
#include "sql/eval/value_text.hpp"
#include "sql/fts/tsquery.hpp"
#include "sql/fts/tsvector_text.hpp"
#include "sql/json/json_convert.hpp"
#include "sql/parser/keywords.hpp"

namespace dz::cli {

using sql::Value;
using sql::ValueKind;

namespace {

std::string sql_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// A text with a line break travels as a JSON string, whose escapes keep
// every character on the INSERT's one line: the dump stays a file of
// one-line statements, which older shells (that joined script lines with a
// space) also read back unchanged.
std::string text_literal(std::string_view text) {
  if (text.find_first_of("\n\r") == std::string_view::npos) return sql_quoted(text);
  std::string doc = "[";
  json::append_json_string(doc, text);
  doc += "]";
  return "(" + sql_quoted(doc) + "::json ->> 0)";
}

// Values the positional text cannot carry back are spelled as casts, so a
// reloaded REAL keeps every bit.
std::string real_literal(double d) {
  if (std::isnan(d)) return "CAST('NaN' AS REAL)";
  if (std::isinf(d)) return d < 0 ? "CAST('-inf' AS REAL)" : "CAST('inf' AS REAL)";
  if (d == 0 && std::signbit(d)) return "CAST('-0' AS REAL)";
  return real_plain_text(d);
}

}  // namespace

std::string render_sql_literal(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return "NULL";
    case ValueKind::Integer: return std::to_string(v.as_integer());
    case ValueKind::Real: return real_literal(v.as_real());
    case ValueKind::Text: return text_literal(v.as_text());
    case ValueKind::Blob: return "X'" + sql::hex_upper(v.as_bytes()) + "'";
    case ValueKind::Boolean: return v.as_bool() ? "TRUE" : "FALSE";
    case ValueKind::Time: return "TIME " + sql_quoted(datetime::format_time(v.as_time()));
    case ValueKind::Date: return "DATE " + sql_quoted(datetime::format_date(v.as_date()));
    case ValueKind::Timestamp: return "TIMESTAMP " + sql_quoted(datetime::format_timestamp(v.as_timestamp()));
    case ValueKind::Interval: {
      const auto& iv = v.as_interval();
      return "INTERVAL " + sql_quoted(datetime::format_interval(iv.months, iv.days, iv.micros));
    }
    case ValueKind::Json: return text_literal(v.as_text()) + "::json";
    case ValueKind::Jsonb: {
      auto t = sql::jsonb_to_text(v.as_bytes());
      return sql_quoted(t ? *t : std::string()) + "::jsonb";
    }
    case ValueKind::TsVector: {
      auto t = sql::fts::tsvector_to_text(v.as_bytes(), nullptr);
      return sql_quoted(t ? *t : std::string("<invalid tsvector>")) + "::tsvector";
    }
    case ValueKind::TsQuery: return sql_quoted(sql::fts::tsquery_to_text(v.as_bytes())) + "::tsquery";
    case ValueKind::Array: {
      std::string out = "ARRAY[";
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        out += render_sql_literal(e);
      }
      return out + "]";
    }
    case ValueKind::Vector: {
      auto xs = v.as_vector();
      std::string out = "'[";
      for (size_t i = 0; i < xs.size(); ++i) {
        if (i > 0) out += ',';
        out += sql::shortest_fixed(xs[i]);
      }
      return out + fmt::format("]'::VECTOR({})", xs.size());
    }
  }
  return "NULL";
}

std::vector<std::string> render_sql_literals(std::span<const Value> values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(render_sql_literal(v));
  return out;
}

std::string quote_identifier(std::string_view name) {
  bool plain = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) plain = false;
  if (plain && sql::parser::keyword_of(name) == sql::parser::Kw::None) return std::string(name);
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace dz::cli
