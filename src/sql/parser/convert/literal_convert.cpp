// Constants: numbers, strings, placeholders, typed literals and INTERVAL
// literals become `Literal` leaves, evaluated once here; the written type
// names and COLLATE names map to the system's types and collations.
#include <charconv>
#include <string>
#include <vector>

#include "sql/parser/convert/convert_internal.hpp"
#include "sql/types/conversion_hooks.hpp"

namespace dz::sql::conv {
namespace {

using ParseHook = Result<Value, SqlError> (*)(std::string_view);

R<Value> run_literal_parser(ParseHook hook, std::string_view what, std::string_view text) {
  if (!hook) return fail(SqlError::unsupported(std::string(what) + " literals (no literal parser installed)"));
  return hook(text);
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s)
    if (ch < '0' || ch > '9') return false;
  return true;
}

R<Expr> convert_placeholder(std::string_view text) {
  if (text.empty() || text.front() != '$') return fail(SqlError::parse("invalid placeholder: " + std::string(text)));
  std::string_view digits = text.substr(1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  uint64_t n = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (!all_digits(digits) || r.ec != std::errc() || r.ptr != digits.data() + digits.size())
    return fail(SqlError::parse("invalid placeholder index: " + std::string(text)));
  if (n == 0) return fail(SqlError::parse("placeholder index must be >= 1"));
  return Expr(expr::Parameter{n});
}

int hex_digit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// X'...': an even number of hexadecimal digits in either case is a BLOB.
R<Value> convert_hex_string(const Node* n) {
  std::string_view digits = n->text;
  if (digits.size() >= 2 && (digits[0] == 'X' || digits[0] == 'x') && digits[1] == '\'') {
    digits.remove_prefix(2);
    if (!digits.empty() && digits.back() == '\'') digits.remove_suffix(1);
  }
  std::vector<uint8_t> bytes;
  bool ok = digits.size() % 2 == 0;
  for (size_t i = 0; ok && i < digits.size(); i += 2) {
    int hi = hex_digit(digits[i]), lo = hex_digit(digits[i + 1]);
    ok = hi >= 0 && lo >= 0;
    if (ok) bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  if (!ok) return fail(SqlError::invalid_value("invalid hexadecimal literal: " + sql_text(n)));
  return Value::blob(bytes);
}

}  // namespace

R<Value> parse_number_literal(std::string_view digits) {
  std::string_view t = digits;
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (all_digits(t)) {
    // Accumulate as a negative number so that the minimum fits.
    int64_t v = 0;
    bool overflow = false;
    for (char ch : t) {
      int d = ch - '0';
      if (v < (INT64_MIN + d) / 10) {
        overflow = true;
        break;
      }
      v = v * 10 - d;
    }
    if (!overflow && (negative || v != INT64_MIN)) return Value::integer(negative ? v : -v);
  }
  double x = 0;
  std::string_view body = digits;
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  auto r = std::from_chars(body.data(), body.data() + body.size(), x);
  if (r.ec == std::errc() && r.ptr == body.data() + body.size() && !body.empty()) return Value::real(x);
  return fail(SqlError::invalid_value("cannot parse number: " + std::string(digits)));
}

R<Expr> convert_literal(Conv&, const Node* n) {
  switch (n->kind) {
    case NodeKind::Number:
      return Expr(expr::Literal{DZ_TRY(parse_number_literal(n->text))});
    case NodeKind::String:
      if (n->str_kind() == parser::StrKind::Hex) return Expr(expr::Literal{DZ_TRY(convert_hex_string(n))});
      if (n->str_kind() != parser::StrKind::Plain) return fail(SqlError::unsupported("value type: " + sql_text(n)));
      return Expr(expr::Literal{Value::text(n->text)});
    case NodeKind::Bool:
      return Expr(expr::Literal{Value::boolean(iequals_ascii(n->text, "TRUE"))});
    case NodeKind::Null:
      return Expr(expr::Literal{Value::null()});
    case NodeKind::Placeholder:
      return convert_placeholder(n->text);
    default:
      return fail(SqlError::unsupported("value type: " + sql_text(n)));
  }
}

R<Expr> convert_typed_string(const Node* n) {
  const Node* type = n->kid(0);
  const Node* str = n->kid(1);
  std::string text = str->str_kind() == parser::StrKind::Plain ? str->text : sql_text(str);
  size_t b = 0, e = text.size();
  while (b < e && text[b] == '\'') ++b;
  while (e > b && text[e - 1] == '\'') --e;
  text = text.substr(b, e - b);
  DataType dt = DZ_TRY(convert_data_type(type));
  const auto& hooks = value_conversion_hooks();
  switch (dt.kind()) {
    case ValueKind::Date:
      return Expr(expr::Literal{DZ_TRY(run_literal_parser(hooks.parse_date_literal, "DATE", text))});
    case ValueKind::Time:
      return Expr(expr::Literal{DZ_TRY(run_literal_parser(hooks.parse_time_literal, "TIME", text))});
    case ValueKind::Timestamp:
      return Expr(expr::Literal{DZ_TRY(run_literal_parser(hooks.parse_timestamp_literal, "TIMESTAMP", text))});
    case ValueKind::Interval:
      return Expr(expr::Literal{DZ_TRY(run_literal_parser(hooks.parse_interval_literal, "INTERVAL", text))});
    default:
      return Expr(expr::Cast{Box<Expr>(Expr(expr::Literal{Value::text(text)})), dt});
  }
}

R<Expr> convert_interval(const Node* n) {
  const Node* v = n->kid(0);
  std::string t;
  if (v->kind == NodeKind::Number) {
    t = v->text;
  } else if (v->kind == NodeKind::String && v->str_kind() == parser::StrKind::Plain) {
    t = v->text;
  } else if (v->kind == NodeKind::String || v->kind == NodeKind::Bool || v->kind == NodeKind::Null ||
             v->kind == NodeKind::Placeholder) {
    return fail(SqlError::invalid_interval_literal("unsupported inner value: " + sql_text(v)));
  } else {
    return fail(SqlError::invalid_interval_literal("unsupported inner expr: " + sql_text(v)));
  }
  std::string text = t;
  if (const Node* field = n->kid(1)) {
    std::string f = upper_ascii(field->text);
    bool hour_clock = f == "HOUR" && t.find(':') != std::string::npos;
    if (!hour_clock) {
      static constexpr std::pair<std::string_view, std::string_view> kUnits[] = {
          {"YEAR", "years"}, {"MONTH", "months"}, {"WEEK", "weeks"}, {"DAY", "days"},
          {"HOUR", "hours"}, {"MINUTE", "minutes"}, {"SECOND", "seconds"}};
      bool found = false;
      for (const auto& [name, unit] : kUnits) {
        if (f == name) {
          text = t + " " + std::string(unit);
          found = true;
        }
      }
      if (!found) return fail(SqlError::invalid_interval_literal("unsupported leading field: " + field->text));
    }
  }
  Value iv = DZ_TRY(run_literal_parser(value_conversion_hooks().parse_interval_literal, "INTERVAL", text));
  return Expr(expr::Literal{std::move(iv)});
}

R<DataType> convert_data_type(const Node* type) {
  auto refuse = [&] { return fail(SqlError::unsupported("data type: " + sql_text(type))); };
  const Node* name = type->kid(0);
  if (name->kids.size() != 1 || (type->flags >> flag::kArrayShift) != 0) return refuse();
  std::string upper = upper_ascii(name->kid(0)->text);
  const std::string& words = type->text;
  size_t mods = type->kids.size() - 1;
  auto plain = [&](std::initializer_list<std::string_view> names) {
    for (auto n : names)
      if (upper == n) return true;
    return false;
  };
  if (upper == "VECTOR") {
    if (mods != 1) return fail(SqlError::parse("VECTOR requires exactly one dimension argument"));
    const Node* m = type->kid(1);
    std::string_view t = m->kind == NodeKind::Number ? std::string_view(m->text) : std::string_view();
    std::string written = m->kind == NodeKind::String ? "'" + m->text + "'" : m->text;
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    uint32_t dim = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), dim);
    if (!all_digits(t) || r.ec != std::errc() || r.ptr != t.data() + t.size() || dim > 65535)
      return fail(SqlError::parse("VECTOR dimension must be a positive integer, got '" + written + "'"));
    if (dim == 0) return fail(SqlError::parse("VECTOR dimension must be >= 1"));
    return DataType::vector(static_cast<uint16_t>(dim));
  }
  if (words == "VARYING") return refuse();
  if (upper == "DOUBLE" && (words.empty() || words == "PRECISION")) return DataType(ValueKind::Real);
  if (!words.empty() && !plain({"TIME", "TIMESTAMP", "INTERVAL"})) return refuse();
  if (plain({"TIME", "TIMESTAMP"}) && !(words.empty() || words == "WITH TIME ZONE" || words == "WITHOUT TIME ZONE"))
    return refuse();
  if (plain({"CHAR", "CHARACTER", "VARCHAR", "TEXT", "STRING"})) return DataType(ValueKind::Text);
  if (plain({"BLOB", "BYTEA"})) return DataType(ValueKind::Blob);
  if (plain({"TINYINT", "SMALLINT", "INT2", "INT", "INT4", "INTEGER", "BIGINT", "INT8"}))
    return DataType(ValueKind::Integer);
  if (plain({"FLOAT", "FLOAT4", "FLOAT64", "REAL"})) return DataType(ValueKind::Real);
  if (plain({"BOOL", "BOOLEAN"})) return DataType(ValueKind::Boolean);
  if (upper == "DATE") return DataType(ValueKind::Date);
  if (plain({"TIME", "TIMETZ"})) return DataType(ValueKind::Time);
  if (plain({"TIMESTAMP", "TIMESTAMPTZ"})) return DataType(ValueKind::Timestamp);
  if (upper == "INTERVAL") return DataType(ValueKind::Interval);
  if (upper == "JSON") return DataType(ValueKind::Json);
  if (upper == "JSONB") return DataType(ValueKind::Jsonb);
  if (upper == "TSVECTOR") return DataType(ValueKind::TsVector);
  if (upper == "TSQUERY") return DataType(ValueKind::TsQuery);
  return refuse();
}

R<Collation> convert_collation_name(const Node* name) {
  std::string text = object_name(name);
  std::string upper = upper_ascii(text);
  if (upper == "BINARY") return Collation::Binary;
  if (upper == "NOCASE") return Collation::NoCase;
  if (upper == "RTRIM") return Collation::Rtrim;
  return fail(SqlError::unsupported("collation '" + text + "' not supported (BINARY/NOCASE/RTRIM only)"));
}

}  // namespace dz::sql::conv
