// Item methods: .type(), .size(), the numeric, string and boolean methods and
// .keyvalue(); the datetime methods are handed to the datetime code.
#include <charconv>
#include <cstring>

#include "json/json_reader.hpp"
#include "jsonpath/datetime/methods.hpp"
#include "jsonpath/eval.hpp"
#include "jsonpath/numeric.hpp"

namespace dz::jsonpath {

namespace {

using K = JsonPathError::Kind;
using MK = ItemMethod::Kind;

EvalFailure err(JsonPathError e) { return EvalFailure::of(std::move(e)); }
EvalFailure err(K k) { return EvalFailure::of(JsonPathError::of(k)); }
EvalFailure named(K k, const char* method) { return err(JsonPathError::text(k, method)); }
EvalFailure invalid(std::string_view text, const char* method, const char* type) {
  return err(JsonPathError::text(K::InvalidMethodArgument, std::string(text), method, type));
}

PathItems one(JsonValue v) { return single_item_sequence(PathItem::owned(std::move(v))); }

// The canonical text of a number, or its text unchanged when it does not
// parse.
std::string normalize_numeric_text(const std::string& text) {
  auto n = Numeric::parse(text);
  return n ? n->canonical() : text;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (x != b[i]) return false;
  }
  return true;
}

// inf, infinity, nan or nan(chars), in any case.
bool names_non_finite(std::string_view s) {
  if (ascii_iequals(s, "inf") || ascii_iequals(s, "infinity") || ascii_iequals(s, "nan")) return true;
  if (s.size() >= 5 && ascii_iequals(s.substr(0, 4), "nan(") && s.back() == ')') {
    for (char c : s.substr(4, s.size() - 5)) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!ok) return false;
    }
    return true;
  }
  return false;
}

// The shortest digits that read back as `v`, written "{mantissa}e{exponent}".
std::string shortest_exponent_text(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, end);
  const size_t e = s.find('e');
  std::string mantissa = s.substr(0, e);
  const int exponent = std::atoi(s.c_str() + e + 1);
  if (mantissa.find('.') != std::string::npos) {
    while (mantissa.back() == '0') mantissa.pop_back();
    if (mantissa.back() == '.') mantissa.pop_back();
  }
  return mantissa + "e" + std::to_string(exponent);
}

EvalResult<PathItems> method_double(const PathItem& item) {
  if (item.is_datetime() || !(item.json->is_number() || item.json->is_string())) {
    return fail(named(K::MethodNeedsStringOrNumeric, "double"));
  }
  double v = 0;
  if (item.json->is_number()) {
    const std::string& text = item.json->number_text();
    auto n = Numeric::parse(text);
    if (!n || !parse_double_text(n->canonical())) return fail(invalid(text, "double", "double precision"));
    return single_item_sequence(item);
  }
  const std::string& s = item.json->as_string();
  std::string_view t = trim_ascii_space(s);
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  if (names_non_finite(t)) return fail(named(K::NonFiniteNumber, "double"));
  auto d = parse_double_text(s);
  if (!d) return fail(invalid(s, "double", "double precision"));
  v = *d;
  auto n = Numeric::parse(shortest_exponent_text(v));
  if (!n) return fail(invalid(s, "double", "double precision"));
  auto number = json_number_from_text(n->canonical(), "double");
  if (!number) return fail(err(std::move(number).error()));
  return one(std::move(*number));
}

EvalResult<PathItems> method_numeric_step(const PathItem& item, MK kind) {
  const char* name = method_name(kind);
  if (item.is_datetime() || !item.json->is_number()) return fail(named(K::MethodNeedsNumeric, name));
  const std::string& text = item.json->number_text();
  Result<std::string, NumericFailure> r =
      kind == MK::Abs ? Numeric::abs(text) : numeric_ceiling_floor_text(text, kind == MK::Ceiling);
  if (!r) return fail(err(K::NumericOverflow));
  auto n = json::json_number_from_text(*r);
  if (!n) return fail(err(K::NumericOverflow));
  return one(std::move(*n));
}

EvalResult<PathItems> method_integer(const PathItem& item, MK kind) {
  const char* name = method_name(kind);
  const bool big = kind == MK::BigInt;
  const uint64_t max_pos = big ? uint64_t{INT64_MAX} : 2147483647u;
  const uint64_t max_neg = big ? uint64_t{INT64_MAX} + 1 : 2147483648u;
  if (item.is_datetime() || !(item.json->is_number() || item.json->is_string())) {
    return fail(named(K::MethodNeedsStringOrNumeric, name));
  }
  if (item.json->is_number()) {
    const std::string& text = item.json->number_text();
    auto v = Numeric::to_int64_rounded(text);
    if (!v || (!big && (*v > INT32_MAX || *v < INT32_MIN))) {
      return fail(invalid(normalize_numeric_text(text), name, name));
    }
    return one(JsonValue::from_i64(*v));
  }
  const std::string& s = item.json->as_string();
  auto v = parse_int_within(s, max_pos, max_neg);
  if (!v) return fail(invalid(s, name, name));
  return one(JsonValue::from_i64(*v));
}

EvalResult<PathItems> method_number(const PathItem& item, const ItemMethod& m) {
  const char* name = method_name(m.kind);
  if (item.is_datetime() || !(item.json->is_number() || item.json->is_string())) {
    return fail(named(K::MethodNeedsStringOrNumeric, name));
  }
  std::string canonical;
  if (item.json->is_number()) {
    const std::string& text = item.json->number_text();
    auto n = Numeric::parse(text);
    if (!n) return fail(err(invalid_numeric_argument(text, name)));
    canonical = n->canonical();
  } else {
    const std::string& s = item.json->as_string();
    const std::string_view t = trim_ascii_space(s);
    std::string_view unsigned_part = t;
    if (!unsigned_part.empty() && (unsigned_part[0] == '+' || unsigned_part[0] == '-')) unsigned_part.remove_prefix(1);
    if (ascii_iequals(t, "nan") || ascii_iequals(unsigned_part, "inf") || ascii_iequals(unsigned_part, "infinity")) {
      return fail(named(K::NonFiniteNumber, name));
    }
    auto n = Numeric::parse(s);
    if (!n) return fail(err(invalid_numeric_argument(s, name)));
    canonical = n->canonical();
  }
  if (!m.precision) {
    auto number = json_number_from_text(canonical, name);
    if (!number) return fail(err(std::move(number).error()));
    return one(std::move(*number));
  }
  const int64_t p = *m.precision;
  const int64_t s = m.scale.value_or(0);
  if (p < INT32_MIN || p > INT32_MAX) return fail(err(K::DecimalPrecisionNotInteger));
  if (s < INT32_MIN || s > INT32_MAX) return fail(err(K::DecimalScaleNotInteger));
  if (p < 1 || p > 1000) return fail(err(JsonPathError::numbered(K::PrecisionOutOfRange, p)));
  if (s < -1000 || s > 1000) return fail(err(JsonPathError::numbered(K::ScaleOutOfRange, s)));
  auto text = Numeric::decimal_text(canonical, static_cast<int32_t>(p), static_cast<int32_t>(s));
  if (!text) return fail(err(invalid_numeric_argument(canonical, "decimal")));
  auto number = json_number_from_text(*text, name);
  if (!number) return fail(err(std::move(number).error()));
  return one(std::move(*number));
}

EvalResult<PathItems> method_string(const PathItem& item) {
  if (item.is_datetime()) return one(JsonValue::string(item.datetime->text));
  const JsonValue& v = *item.json;
  if (v.is_string()) return single_item_sequence(item);
  if (v.is_number()) return one(JsonValue::string(normalize_numeric_text(v.number_text())));
  if (v.is_bool()) return one(JsonValue::string(v.as_bool() ? "true" : "false"));
  return fail(err(K::StringMethodType));
}

EvalResult<PathItems> method_boolean(const PathItem& item) {
  if (item.is_datetime()) return fail(err(K::BooleanMethodType));
  const JsonValue& v = *item.json;
  if (v.is_bool()) return one(JsonValue::boolean(v.as_bool()));
  if (v.is_number()) {
    const std::string canonical = normalize_numeric_text(v.number_text());
    auto i = parse_int_within(canonical, 2147483647u, 2147483648u);
    if (!i) return fail(invalid(canonical, "boolean", "boolean"));
    return one(JsonValue::boolean(*i != 0));
  }
  if (!v.is_string()) return fail(err(K::BooleanMethodType));
  std::string lower = v.as_string();
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  const auto prefix_of = [&](std::string_view word) {
    return !lower.empty() && lower.size() <= word.size() && word.starts_with(lower);
  };
  if (prefix_of("true") || prefix_of("yes") || lower == "on" || lower == "1") return one(JsonValue::boolean(true));
  if (prefix_of("false") || lower == "n" || lower == "no" || lower == "of" || lower == "off" || lower == "0") {
    return one(JsonValue::boolean(false));
  }
  return fail(invalid(v.as_string(), "boolean", "boolean"));
}

EvalResult<PathItems> method_keyvalue(const PathEvalContext& ctx, const PathItem& item) {
  if (item.is_datetime() || !item.json->is_object()) return fail(err(K::KeyValueNeedsObject));
  ObjectIds& reg = *ctx.object_ids;
  auto [it, inserted] = reg.ids.try_emplace(item.json, 0);
  if (inserted) it->second = ++reg.last_id;
  const int64_t id = it->second;
  PathItems out;
  for (const auto& [key, value] : item.json->as_object()) {
    std::vector<json::JsonMember> members;
    members.emplace_back("id", JsonValue::from_i64(id));
    members.emplace_back("key", JsonValue::string(key));
    members.emplace_back("value", value);
    out.push_back(PathItem::owned(JsonValue::object(json::JsonObject::from_members(std::move(members)))));
  }
  return out;
}

EvalResult<PathItems> apply_method(const PathEvalContext& ctx, const ItemMethod& m, const PathItem& item) {
  switch (m.kind) {
    case MK::Type: {
      if (item.is_datetime()) {
        static const char* kNames[] = {"date", "time without time zone", "time with time zone",
                                       "timestamp without time zone", "timestamp with time zone"};
        return one(JsonValue::string(kNames[static_cast<int>(item.datetime->kind)]));
      }
      static const char* kJson[] = {"null", "boolean", "number", "string", "array", "object"};
      return one(JsonValue::string(kJson[static_cast<int>(item.json->kind())]));
    }
    case MK::Size:
      if (!item.is_datetime() && item.json->is_array()) {
        return one(JsonValue::from_u64(item.json->as_array().size()));
      }
      if (ctx.strict) return fail(err(K::SizeNeedsArray));
      return one(JsonValue::from_i64(1));
    case MK::Double: return method_double(item);
    case MK::Ceiling:
    case MK::Floor:
    case MK::Abs: return method_numeric_step(item, m.kind);
    case MK::KeyValue: return method_keyvalue(ctx, item);
    case MK::BigInt:
    case MK::Integer: return method_integer(item, m.kind);
    case MK::Number:
    case MK::Decimal: return method_number(item, m);
    case MK::String: return method_string(item);
    case MK::Boolean: return method_boolean(item);
    case MK::Datetime:
    case MK::Date:
    case MK::Time:
    case MK::TimeTz:
    case MK::Timestamp:
    case MK::TimestampTz: {
      DatetimeEnv env{ctx.time_zone, ctx.today, ctx.tz_allowed};
      auto v = eval_datetime_method(m, item.json, env);
      if (!v) return fail(err(std::move(v).error()));
      return single_item_sequence(PathItem::of(std::move(*v)));
    }
  }
  return PathItems{};
}

EvalResult<void> apply_unwrapped(const PathEvalContext& ctx, const ItemMethod& m, const PathItem& item,
                                 PathItems& out) {
  if (ctx.poll != nullptr && ctx.poll->tick()) return fail(EvalFailure::interruption());
  if (!item.is_datetime() && item.json->is_array()) {
    for (const JsonValue& el : item.json->as_array()) {
      DZ_CHECK(apply_unwrapped(ctx, m, PathItem::ref(&el, item.owner), out));
    }
    return {};
  }
  PathItems got = DZ_TRY(apply_method(ctx, m, item));
  for (PathItem& g : got) out.push_back(std::move(g));
  return {};
}

}  // namespace

EvalResult<PathItems> jsonpath_eval_item_method(const PathEvalContext& ctx, const ItemMethod& m) {
  const PathItem& cur = *ctx.current;
  const bool unwrap = !ctx.strict && m.kind != MK::Type && m.kind != MK::Size && !cur.is_datetime() &&
                      cur.json->is_array();
  if (!unwrap) return apply_method(ctx, m, cur);
  PathItems out;
  DZ_CHECK(apply_unwrapped(ctx, m, cur, out));
  return out;
}

}  // namespace dz::jsonpath
