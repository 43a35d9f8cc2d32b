#include "sql/eval/cast.hpp"

#include <charconv>
#include <cmath>
#include <vector>

#include "base/cancel_flag.hpp"
#include "sql/datetime/limits.hpp"
#include "sql/fts/sql_functions.hpp"
#include "sql/fts/tsquery.hpp"
#include "sql/fts/tsquery_parser.hpp"
#include "sql/fts/tsvector_text.hpp"
#include "sql/eval/value_text.hpp"
#include "sql/json/cancel_probe.hpp"
#include "sql/json/json_convert.hpp"
#include "sql/json/json_text.hpp"
#include "sql/json/jsonb.hpp"
#include "sql/json/path_arg.hpp"

namespace dz::sql {

namespace {

using K = ValueKind;

SqlError cannot_cast(const DataType& from, std::string_view to) {
  return SqlError::invalid_value("cannot cast " + from.display() + " to " + std::string(to));
}
SqlError cannot_cast_text(std::string_view text, std::string_view to) {
  return SqlError::invalid_value("cannot cast '" + std::string(text) + "' to " + std::string(to));
}

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The decimal grammar, strictly: sign, digits with an optional point (a
// digit on at least one side), optional exponent.
bool is_decimal_grammar(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

template <class F>
std::optional<F> parse_float(std::string_view t) {
  std::string_view body = t;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (ieq(body, "inf") || ieq(body, "infinity")) {
    return neg ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
  }
  if (ieq(body, "nan")) return neg ? -std::numeric_limits<F>::quiet_NaN() : std::numeric_limits<F>::quiet_NaN();
  if (!is_decimal_grammar(t)) return std::nullopt;
  F v{};
  const char* first = body.data();
  auto r = std::from_chars(first, body.data() + body.size(), v);
  // Out-of-range magnitudes: too large is infinite, too small is zero.
  if (r.ec == std::errc::result_out_of_range) {
    bool big = false;
    const size_t e = body.find_first_of("eE");
    if (e != std::string_view::npos) big = body[e + 1] != '-';
    else big = true;
    v = big ? std::numeric_limits<F>::infinity() : F(0);
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

std::optional<int64_t> parse_integer_text(std::string_view t) {
  // An optional sign and at least one digit, nothing else.
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  if (neg) {
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - v);
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

int64_t real_to_integer(double x) { return dt::saturating_trunc(x); }

std::optional<bool> parse_bool_text(std::string_view text) {
  const std::string_view t = trim_unicode_whitespace(text);
  if (ieq(t, "true") || ieq(t, "yes") || ieq(t, "on") || t == "1") return true;
  if (ieq(t, "false") || ieq(t, "no") || ieq(t, "off") || t == "0") return false;
  return std::nullopt;
}

}  // namespace

std::optional<double> parse_real_text(std::string_view text) { return parse_float<double>(trim_unicode_whitespace(text)); }

std::optional<int64_t> text_to_integer_through_real(std::string_view text) {
  auto d = parse_real_text(text);
  if (!d) return std::nullopt;
  return real_to_integer(*d);
}

Result<Value, SqlError> parse_vector_literal(std::string_view text, uint16_t dim) {
  std::string_view t = trim_unicode_whitespace(text);
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
  std::vector<float> out;
  while (true) {
    const size_t comma = t.find(',');
    const std::string_view piece = trim_unicode_whitespace(t.substr(0, comma));
    if (!piece.empty()) {
      auto f = parse_float<float>(piece);
      if (!f) return fail(SqlError::invalid_value("invalid vector element: '" + std::string(piece) + "'"));
      out.push_back(*f);
    }
    if (comma == std::string_view::npos) break;
    t.remove_prefix(comma + 1);
  }
  if (out.size() != dim) {
    return fail(SqlError::invalid_value("vector literal has " + std::to_string(out.size()) + " elements, expected " +
                                        std::to_string(dim)));
  }
  return shared_f32_from_vec(std::move(out));
}

Result<Value, SqlError> cast_value(const Value& v, const DataType& target) {
  if (v.is_null()) return Value::null();
  const K from = v.kind();
  switch (target.kind()) {
    case K::Integer:
      switch (from) {
        case K::Integer: return v;
        case K::Real: return Value::integer(real_to_integer(v.as_real()));
        case K::Boolean: return Value::integer(v.as_bool() ? 1 : 0);
        case K::Text: {
          const std::string_view t = trim_unicode_whitespace(v.as_text());
          if (auto i = parse_integer_text(t)) return Value::integer(*i);
          if (auto i = text_to_integer_through_real(t)) return Value::integer(*i);
          return fail(cannot_cast_text(v.as_text(), "INTEGER"));
        }
        default: return fail(cannot_cast(v.data_type(), "INTEGER"));
      }
    case K::Real:
      switch (from) {
        case K::Integer: return Value::real(static_cast<double>(v.as_integer()));
        case K::Real: return v;
        case K::Boolean: return Value::real(v.as_bool() ? 1.0 : 0.0);
        case K::Text:
          if (auto d = parse_real_text(v.as_text())) return Value::real(*d);
          return fail(cannot_cast_text(v.as_text(), "REAL"));
        default: return fail(cannot_cast(v.data_type(), "REAL"));
      }
    case K::Text: return Value::text(DZ_TRY(value_to_text(v)));
    case K::Blob:
      if (from == K::Text || from == K::Blob) return Value::blob(v.as_bytes());
      return fail(cannot_cast(v.data_type(), "BLOB"));
    case K::Boolean:
      switch (from) {
        case K::Integer: return Value::boolean(v.as_integer() != 0);
        case K::Boolean: return v;
        case K::Text:
          if (auto b = parse_bool_text(v.as_text())) return Value::boolean(*b);
          return fail(cannot_cast_text(v.as_text(), "BOOLEAN"));
        default: return fail(cannot_cast(v.data_type(), "BOOLEAN"));
      }
    case K::Vector: {
      const std::string to = "VECTOR(" + std::to_string(target.dim()) + ")";
      if (from == K::Text) return parse_vector_literal(v.as_text(), target.dim());
      if (from == K::Vector) {
        if (v.as_vector().size() == target.dim()) return v;
        return fail(cannot_cast(v.data_type(), to + " (dim mismatch)"));
      }
      return fail(cannot_cast(v.data_type(), to));
    }
    case K::Jsonb: {
      if (from != K::Text && from != K::Json) break;
      std::optional<Value> jsonb = DZ_TRY(text_to_jsonb(v.as_text()));
      if (!jsonb) return fail(cannot_cast(v.data_type(), target.display()));
      return std::move(*jsonb);
    }
    case K::TsVector: {
      if (from != K::Text) break;
      auto bytes = fts::tsvector_from_text(v.as_text());
      if (!bytes) return fail(fts::to_sql_error(bytes.error()));
      return Value::tsvector(*bytes);
    }
    case K::TsQuery: {
      if (from != K::Text) break;
      auto tree = fts::parse_tsquery(v.as_text(), nullptr);
      if (!tree) return fail(fts::to_sql_error(tree.error()));
      auto bytes = fts::TsQuery::encode(**tree);
      if (!bytes) return fail(fts::to_sql_error(bytes.error()));
      return Value::tsquery(*bytes);
    }
    case K::Null: return Value::null();
    default: break;
  }
  if (v.kind() == target.kind()) return v;
  if (auto r = v.coerce_to(target)) return std::move(*r);
  // A text that does not read as the type is named, as for the numbers.
  if (from == K::Text) return fail(cannot_cast_text(v.as_text(), target.display()));
  return fail(cannot_cast(v.data_type(), target.display()));
}

Result<Value, SqlError> eval_cast(const Value& v, const DataType& target, const CancelFlag* cancel) {
  if (cancel == nullptr || cancel->empty()) return cast_value(v, target);
  if (cancel->is_cancelled()) return fail(SqlError::interrupted());
  if (v.is_null()) return Value::null();
  const K from = v.kind(), to = target.kind();
  Result<Value, SqlError> r = Value::null();
  auto keep_interrupt = [&](const SqlError& e) {
    return e.is_interrupted() ? e : cannot_cast(v.data_type(), target.display());
  };
  CancelProbe probe(cancel);
  if (from == K::Text && to == K::Json) {
    auto doc = parse_json_text(v.as_text(), probe);
    if (!doc) return fail(keep_interrupt(doc.error()));
    std::string copy;
    DZ_CHECK(probe.append_bytes(copy, v.as_text()));
    r = Value::json(copy);
  } else if ((from == K::Text || from == K::Json) && to == K::Jsonb) {
    auto doc = parse_json_text(v.as_text(), probe);
    if (!doc) return fail(keep_interrupt(doc.error()));
    // A document holding U+0000 was JSON: the refusal is JSONB's, worded as
    // its literal words it, not as a cast that cannot be made.
    DZ_CHECK(json_check_no_nul(*doc, probe));
    std::vector<uint8_t> out;
    out.reserve(v.as_text().size());
    if (auto enc = encode_jsonb_cancellable(*doc, out, probe); !enc) return fail(keep_interrupt(enc.error()));
    r = Value::jsonb(out);
  } else if (from == K::Json && (to == K::Text || to == K::Json)) {
    std::string copy;
    if (auto c = probe.append_bytes(copy, v.as_text()); !c) return fail(keep_interrupt(c.error()));
    r = to == K::Text ? Value::text(copy) : Value::json(copy);
  } else if (from == K::Jsonb && (to == K::Text || to == K::Json)) {
    auto doc = jsonb_decode(v.as_bytes(), probe);
    if (!doc) return fail(keep_interrupt(doc.error()));
    auto text = render_json_text(*doc, false, probe);
    if (!text) return fail(keep_interrupt(text.error()));
    r = to == K::Text ? Value::text(*text) : Value::json(*text);
  } else if (to == K::Text && (from == K::TsVector || from == K::TsQuery || from == K::Array)) {
    r = Value::text(DZ_TRY(value_to_text_cancellable(v, cancel)));
  } else {
    return cast_value(v, target);
  }
  if (cancel->is_cancelled()) return fail(SqlError::interrupted());
  return r;
}

}  // namespace dz::sql
