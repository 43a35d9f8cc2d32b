// The dispatch of a Function node: arguments first, then the name, the
// argument count, the NULL rule, and the handler.
#include "sql/eval/functions.hpp"

#include <vector>

#include "sql/eval/eval_internal.hpp"
#include "sql/fts/sql_functions.hpp"
#include "sql/json/accessors.hpp"
#include "sql/json/build.hpp"
#include "sql/json/contains.hpp"
#include "sql/json/path_functions.hpp"

namespace dz::sql {

namespace {

using K = ValueKind;

bool any_null(std::span<const Value> a) {
  for (const Value& v : a) {
    if (v.is_null()) return true;
  }
  return false;
}
bool first_null(std::span<const Value> a, size_t n) {
  for (size_t i = 0; i < n && i < a.size(); ++i) {
    if (a[i].is_null()) return true;
  }
  return false;
}

SqlError requires_text(std::string_view name, std::string_view what) {
  return SqlError::invalid_value(std::string(name) + " requires " + std::string(what));
}

bool is_jsonb_name(std::string_view name) { return name.size() > 5 && name.substr(0, 5) == "JSONB"; }
DataType json_target(std::string_view name) {
  return is_jsonb_name(name) || name == "TO_JSONB" || name == "ROW_TO_JSONB" ? DataType(K::Jsonb) : DataType(K::Json);
}

bool is_true(const Value& v) { return v.is(K::Boolean) && v.as_bool(); }

// The JSON and text-search built-ins: counts, NULL rules, then their
// handlers.
Result<Value, SqlError> eval_json_fts_builtin(Fn fn, std::string_view name, std::span<const Value> a,
                                              const CancelFlag* f) {
  const size_t n = a.size();
  switch (fn) {
    case Fn::JSON_HAS_KEY:
    case Fn::JSONB_HAS_KEY:
    case Fn::JSON_HAS_ANY_KEY:
    case Fn::JSONB_HAS_ANY_KEY:
    case Fn::JSON_HAS_ALL_KEYS:
    case Fn::JSONB_HAS_ALL_KEYS:
      DZ_CHECK(check_arg_count(name, n, 2));
      if (any_null(a)) return Value::null();
      if (fn == Fn::JSON_HAS_KEY || fn == Fn::JSONB_HAS_KEY) return jsonb_has_key(a[0], a[1], f);
      if (fn == Fn::JSON_HAS_ANY_KEY || fn == Fn::JSONB_HAS_ANY_KEY) return jsonb_has_any_key(a[0], a[1], f);
      return jsonb_has_all_keys(a[0], a[1], f);
    case Fn::JSONB_PATH_EXISTS:
    case Fn::JSONB_PATH_MATCH:
    case Fn::JSONB_PATH_QUERY_ARRAY:
    case Fn::JSONB_PATH_QUERY_FIRST:
    case Fn::JSONB_PATH_EXISTS_TZ:
    case Fn::JSONB_PATH_MATCH_TZ:
    case Fn::JSONB_PATH_QUERY_ARRAY_TZ:
    case Fn::JSONB_PATH_QUERY_FIRST_TZ:
    case Fn::JSONB_PATH_QUERY_TZ:
      DZ_CHECK(check_min_arg_count(name, n, 2));
      if (first_null(a, 2)) return Value::null();
      switch (fn) {
        case Fn::JSONB_PATH_EXISTS: return jsonb_path_exists(a, f);
        case Fn::JSONB_PATH_MATCH: return jsonb_path_match(a, f);
        case Fn::JSONB_PATH_QUERY_ARRAY: return jsonb_path_query_array(a, f);
        case Fn::JSONB_PATH_QUERY_FIRST: return jsonb_path_query_first(a, f);
        case Fn::JSONB_PATH_EXISTS_TZ: return jsonb_path_exists_tz(a, f);
        case Fn::JSONB_PATH_MATCH_TZ: return jsonb_path_match_tz(a, f);
        case Fn::JSONB_PATH_QUERY_ARRAY_TZ: return jsonb_path_query_array_tz(a, f);
        default: return jsonb_path_query_first_tz(a, f);
      }
    case Fn::JSON_QUERY:
    case Fn::JSON_VALUE:
    case Fn::JSON_EXISTS:
      DZ_CHECK(check_arg_count(name, n, 2));
      if (any_null(a)) return Value::null();
      if (fn == Fn::JSON_QUERY) return json_query_fn(a, f);
      if (fn == Fn::JSON_VALUE) return json_value_fn(a, f);
      return json_exists_fn(a, f);
    case Fn::JSON_EXTRACT:
      DZ_CHECK(check_arg_count(name, n, 2));
      if (any_null(a)) return Value::null();
      return json_extract_fn(a[0], a[1], f);
    case Fn::JSON_EXTRACT_PATH:
    case Fn::JSONB_EXTRACT_PATH:
    case Fn::JSON_EXTRACT_PATH_TEXT:
    case Fn::JSONB_EXTRACT_PATH_TEXT: {
      if (n < 1) return fail(requires_text(name, "at least 1 argument"));
      if (a[0].is_null()) return Value::null();
      const bool as_text = fn == Fn::JSON_EXTRACT_PATH_TEXT || fn == Fn::JSONB_EXTRACT_PATH_TEXT;
      return json_extract_path_fn(a, f, as_text ? DataType(K::Text) : json_target(name), as_text);
    }
    case Fn::JSON_ARRAY_LENGTH:
    case Fn::JSONB_ARRAY_LENGTH:
    case Fn::JSON_OBJECT_LENGTH:
    case Fn::JSONB_OBJECT_LENGTH:
    case Fn::JSON_TYPEOF:
    case Fn::JSONB_TYPEOF:
    case Fn::JSON_PRETTY:
    case Fn::JSONB_PRETTY:
    case Fn::JSON_VALID:
      DZ_CHECK(check_arg_count(name, n, 1));
      if (a[0].is_null()) return Value::null();
      switch (fn) {
        case Fn::JSON_ARRAY_LENGTH:
        case Fn::JSONB_ARRAY_LENGTH: return json_array_length_fn(a[0], f);
        case Fn::JSON_OBJECT_LENGTH:
        case Fn::JSONB_OBJECT_LENGTH: return json_object_length_fn(a[0], f);
        case Fn::JSON_TYPEOF:
        case Fn::JSONB_TYPEOF: return json_typeof_fn(a[0], f);
        case Fn::JSON_PRETTY:
        case Fn::JSONB_PRETTY: return json_pretty_fn(a[0], f);
        default: return json_valid_fn(a[0], f);
      }
    case Fn::TO_JSON:
    case Fn::TO_JSONB:
      DZ_CHECK(check_arg_count(name, n, 1));
      if (a[0].is_null()) return Value::null();
      return to_json_fn(a[0], json_target(name), f);
    case Fn::ROW_TO_JSON:
    case Fn::ROW_TO_JSONB:
      DZ_CHECK(check_arg_count(name, n, 1));
      return to_json_fn(a[0], json_target(name), f);
    case Fn::JSON_STRIP_NULLS:
    case Fn::JSONB_STRIP_NULLS:
      DZ_CHECK(check_arg_count(name, n, 1));
      if (a[0].is_null()) return Value::null();
      return json_strip_nulls_fn(a[0], json_target(name), f);
    case Fn::JSON_SET:
    case Fn::JSONB_SET:
    case Fn::JSON_INSERT:
    case Fn::JSONB_INSERT: {
      if (n < 3 || n > 4) return fail(requires_text(name, "3 or 4 arguments"));
      if (a[0].is_null()) return Value::null();
      if (fn == Fn::JSON_SET || fn == Fn::JSONB_SET) {
        return json_set_fn(a[0], a[1], a[2], n == 3 || is_true(a[3]), json_target(name), f);
      }
      return json_insert_fn(a[0], a[1], a[2], n == 4 && is_true(a[3]), json_target(name), f);
    }
    case Fn::JSON_OBJECT: return json_object_fn(a, f);
    case Fn::JSON_BUILD_ARRAY:
    case Fn::JSONB_BUILD_ARRAY: return json_build_array_fn(a, json_target(name), f);
    case Fn::JSON_BUILD_OBJECT:
    case Fn::JSONB_BUILD_OBJECT: return json_build_object_fn(a, json_target(name), f);
    case Fn::TS_RANK: return fts::fts_ts_rank(a, false, f);
    case Fn::TS_RANK_CD: return fts::fts_ts_rank(a, true, f);
    case Fn::TS_HEADLINE: return fts::fts_ts_headline(a, f);
    case Fn::NUMNODE: return fts::fts_numnode(a, f);
    case Fn::TS_LEXIZE: return fts::fts_ts_lexize(a, f);
    case Fn::STRIP: return fts::fts_strip(a, f);
    case Fn::SETWEIGHT: return fts::fts_setweight(a, f);
    default: break;
  }
  return fail(SqlError::unsupported("scalar function: " + std::string(name)));
}

bool is_numeric_fn(Fn fn) {
  switch (fn) {
    case Fn::ABS:
    case Fn::CEIL:
    case Fn::CEILING:
    case Fn::FLOOR:
    case Fn::SIGN:
    case Fn::SQRT:
    case Fn::ROUND:
    case Fn::MIN:
    case Fn::MAX:
    case Fn::GREATEST:
    case Fn::LEAST: return true;
    default: return false;
  }
}

bool is_string_fn(Fn fn) {
  switch (fn) {
    case Fn::HEX:
    case Fn::UPPER:
    case Fn::LOWER:
    case Fn::LENGTH:
    case Fn::TYPEOF:
    case Fn::TRIM:
    case Fn::LTRIM:
    case Fn::RTRIM:
    case Fn::SUBSTR:
    case Fn::SUBSTRING:
    case Fn::INSTR:
    case Fn::REPLACE:
    case Fn::CONCAT:
    case Fn::RANDOM: return true;
    default: return false;
  }
}

bool is_datetime_fn(Fn fn) { return fn >= Fn::NOW && fn <= Fn::JUSTIFY_INTERVAL; }

}  // namespace

Result<void, SqlError> check_arg_count(std::string_view name, size_t count, size_t expected) {
  if (count == expected) return {};
  return fail(SqlError::invalid_value(std::string(name) + " requires " + std::to_string(expected) +
                                      " argument(s), got " + std::to_string(count)));
}

Result<void, SqlError> check_min_arg_count(std::string_view name, size_t count, size_t minimum) {
  if (count >= minimum) return {};
  return fail(SqlError::invalid_value(std::string(name) + " requires at least " + std::to_string(minimum) +
                                      " argument(s), got " + std::to_string(count)));
}

std::string text_value_to_string(const Value& v) { return std::string(v.as_text()); }

Result<Value, SqlError> eval_scalar_function(std::string_view name, std::span<const Expr> arg_exprs,
                                             const EvalContext& ctx) {
  std::vector<Value> args;
  args.reserve(arg_exprs.size());
  for (const Expr& e : arg_exprs) args.push_back(DZ_TRY(detail::eval_operand(e, ctx)));
  const std::optional<Fn> fn = lookup_builtin(name);
  if (!fn) {
    const uint8_t kind = fts::fts_query_function_kind(name);
    if (kind != fts::FTS_NOT_A_CONSTRUCTOR) return fts::fts_call_constructor(kind, args, ctx.session.cancel);
    return fail(SqlError::unsupported("scalar function: " + std::string(name)));
  }
  const BuiltinCall call{name, args, arg_exprs, ctx};
  if (is_numeric_fn(*fn)) return eval_numeric_builtin(*fn, call);
  if (is_string_fn(*fn)) return eval_string_builtin(*fn, call);
  if (is_datetime_fn(*fn)) return eval_datetime_builtin(*fn, call);
  return eval_json_fts_builtin(*fn, name, args, ctx.session.cancel);
}

}  // namespace dz::sql
