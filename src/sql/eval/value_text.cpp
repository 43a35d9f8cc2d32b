#include "sql/eval/value_text.hpp"

#include "base/cancel_flag.hpp"
#include "datetime/format.hpp"
#include "sql/datetime/number_text.hpp"
#include "sql/fts/fts_error.hpp"
#include "sql/fts/fts_steps.hpp"
#include "sql/fts/sql_functions.hpp"
#include "sql/fts/tsquery.hpp"
#include "sql/fts/tsvector_text.hpp"
#include "sql/json/cancel_probe.hpp"
#include "sql/json/json_convert.hpp"
#include "sql/json/json_text.hpp"
#include "sql/json/jsonb.hpp"

namespace dz::sql {

namespace {

bool cancelled(const CancelFlag* f) { return f != nullptr && !f->empty() && f->is_cancelled(); }

void append_array_element_display(const Value& e, std::string& out);

void append_quoted_text(std::string_view s, std::string& out) {
  out += '"';
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  out += '"';
}

void append_array_display(std::span<const Value> elements, std::string& out) {
  out += '{';
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i != 0) out += ',';
    append_array_element_display(elements[i], out);
  }
  out += '}';
}

void append_array_element_display(const Value& e, std::string& out) {
  if (e.is(ValueKind::Text)) {
    append_quoted_text(e.as_text(), out);
  } else {
    append_value_display(e, out);
  }
}

Result<std::string, SqlError> jsonb_text_cancellable(std::span<const uint8_t> bytes, const CancelFlag* cancel) {
  CancelProbe probe(cancel);
  json::JsonValue doc = DZ_TRY(jsonb_decode(bytes, probe));
  return render_json_text(doc, false, probe);
}

Result<std::string, SqlError> tsquery_text_cancellable(std::span<const uint8_t> bytes, const CancelFlag* cancel) {
  auto tree = fts::TsQuery::decode_cancellable(bytes, cancel);
  if (!tree) return fail(fts::to_sql_error(tree.error()));
  fts::FtsSteps steps(cancel);
  auto text = (*tree)->to_text_cancellable(steps);
  if (!text) return fail(fts::to_sql_error(text.error()));
  if (cancelled(cancel)) return fail(SqlError::interrupted());
  return std::move(*text);
}

}  // namespace

std::string i64_to_string_sql(int64_t v) { return std::to_string(v); }

std::string hex_upper(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string vector_text(std::span<const float> elements) {
  std::string out = "[";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i != 0) out += ',';
    out += shortest_fixed(elements[i]);
  }
  out += ']';
  return out;
}

void append_value_display(const Value& v, std::string& out) {
  switch (v.kind()) {
    case ValueKind::Null: out += "NULL"; return;
    case ValueKind::Integer: out += i64_to_string_sql(v.as_integer()); return;
    case ValueKind::Real: out += real_text(v.as_real()); return;
    case ValueKind::Text:
    case ValueKind::Json: out += v.as_text(); return;
    case ValueKind::Blob:
      out += "X'";
      out += hex_upper(v.as_bytes());
      out += '\'';
      return;
    case ValueKind::Boolean: out += v.as_bool() ? "TRUE" : "FALSE"; return;
    case ValueKind::Time: out += datetime::format_time(v.as_time()); return;
    case ValueKind::Date: out += datetime::format_date(v.as_date()); return;
    case ValueKind::Timestamp: out += datetime::format_timestamp(v.as_timestamp()); return;
    case ValueKind::Interval: {
      const Interval& iv = v.as_interval();
      out += datetime::format_interval(iv.months, iv.days, iv.micros);
      return;
    }
    case ValueKind::Jsonb: {
      auto text = jsonb_to_text(v.as_bytes());
      out += text ? *text : std::string("<invalid jsonb>");
      return;
    }
    case ValueKind::TsVector: out += fts::tsvector_to_text_or_invalid(v.as_bytes()); return;
    case ValueKind::TsQuery: out += fts::tsquery_to_text(v.as_bytes()); return;
    case ValueKind::Array: append_array_display(v.as_array(), out); return;
    case ValueKind::Vector: out += vector_text(v.as_vector()); return;
  }
}

std::string value_display(const Value& v) {
  std::string out;
  append_value_display(v, out);
  return out;
}

Result<std::string, SqlError> tsvector_to_text_sql(std::span<const uint8_t> bytes, const CancelFlag* cancel) {
  auto r = fts::tsvector_to_text(bytes, cancel);
  if (!r) return fail(fts::to_sql_error(r.error()));
  return std::move(*r);
}

Result<std::string, SqlError> array_to_text(std::span<const Value> elements, const CancelFlag* cancel) {
  std::string out = "{";
  for (size_t i = 0; i < elements.size(); ++i) {
    if (cancelled(cancel)) return fail(SqlError::interrupted());
    if (i != 0) out += ',';
    const Value& e = elements[i];
    switch (e.kind()) {
      case ValueKind::Text: append_quoted_text(e.as_text(), out); break;
      case ValueKind::Array:
      case ValueKind::Jsonb:
      case ValueKind::TsVector:
      case ValueKind::TsQuery: out += DZ_TRY(value_to_text_cancellable(e, cancel)); break;
      default: append_value_display(e, out); break;
    }
  }
  out += '}';
  return out;
}

Result<std::string, SqlError> value_to_text(const Value& v) { return value_to_text_cancellable(v, nullptr); }

Result<std::string, SqlError> value_to_text_cancellable(const Value& v, const CancelFlag* cancel) {
  switch (v.kind()) {
    case ValueKind::Null: return std::string();
    case ValueKind::Blob: return hex_upper(v.as_bytes());
    case ValueKind::Jsonb:
      if (cancel == nullptr) return jsonb_to_text(v.as_bytes());
      return jsonb_text_cancellable(v.as_bytes(), cancel);
    case ValueKind::TsVector: return tsvector_to_text_sql(v.as_bytes(), cancel);
    case ValueKind::TsQuery: return tsquery_text_cancellable(v.as_bytes(), cancel);
    case ValueKind::Array: return array_to_text(v.as_array(), cancel);
    default: return value_display(v);
  }
}

}  // namespace dz::sql
