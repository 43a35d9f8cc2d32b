#include "sql/json/path_functions.hpp"

#include <string>

#include "sql/json/contains.hpp"
#include "sql/json/json_convert.hpp"
#include "sql/json/json_text.hpp"
#include "sql/json/path_bridge.hpp"

namespace dz::sql {

namespace {

enum class Op : uint8_t { Exists, Match, QueryFirst, QueryArray };

// The arguments of one call, read in order: target, path, vars, silent. A
// JSONB target stays in its bytes (`target` unset) unless `decode_jsonb`.
struct PathArgs {
  std::optional<JsonValue> target;
  std::string path;
  std::optional<JsonValue> vars;
  bool silent = false;
};

Result<PathArgs, SqlError> read_args(std::span<const Value> args, CancelProbe& probe, bool decode_jsonb) {
  PathArgs out;
  if (decode_jsonb || !args[0].is(ValueKind::Jsonb)) out.target = DZ_TRY(value_to_json(args[0], probe));
  out.path = DZ_TRY(text_path_arg(args[1], probe));
  if (args.size() >= 3) out.vars = DZ_TRY(jsonpath_vars_arg(args[2], probe));
  if (args.size() >= 4) out.silent = DZ_TRY(jsonpath_silent_arg(args[3]));
  return out;
}

Result<Value, SqlError> to_jsonb(JsonValue v, CancelProbe& probe) {
  return json_to_value(std::move(v), ValueKind::Jsonb, probe);
}

Result<Value, SqlError> path_family(std::span<const Value> args, const CancelFlag* flag, Op op, bool tz,
                                    const char* name) {
  CancelProbe probe(flag);
  DZ_CHECK(probe.poll());
  if (args.size() > 4 || args.size() < 2) {
    return fail(SqlError::invalid_value(std::string(name) + ": expected 2..=4 arguments"));
  }
  PathArgs a = DZ_TRY(read_args(args, probe, op == Op::Match));
  DZ_CHECK(probe.poll());
  JsonPathCall call{a.vars ? &*a.vars : nullptr, a.silent, tz, probe.flag()};
  Value out;
  switch (op) {
    case Op::Exists: {
      std::optional<bool> found = a.target ? DZ_TRY(jsonpath_exists(*a.target, a.path, call))
                                           : DZ_TRY(jsonpath_exists(args[0], a.path, call, probe));
      DZ_CHECK(probe.poll());
      out = found ? Value::boolean(*found) : Value::null();
      break;
    }
    case Op::Match: {
      std::vector<JsonValue> items = DZ_TRY(jsonpath_query_items(*a.target, a.path, call));
      DZ_CHECK(probe.poll());
      if (items.size() == 1 && items[0].is_bool()) {
        out = Value::boolean(items[0].as_bool());
      } else if (!a.silent) {
        const char* what = items.size() != 1 ? ": expected exactly one boolean result" : ": result is not a boolean";
        return fail(SqlError::invalid_value(std::string(name) + what));
      }
      break;
    }
    case Op::QueryFirst: {
      std::optional<JsonValue> first = a.target ? DZ_TRY(jsonpath_query_first(*a.target, a.path, call))
                                                : DZ_TRY(jsonpath_query_first(args[0], a.path, call, probe));
      DZ_CHECK(probe.poll());
      if (first) out = DZ_TRY(to_jsonb(std::move(*first), probe));
      break;
    }
    case Op::QueryArray: {
      std::vector<JsonValue> items = a.target ? DZ_TRY(jsonpath_query_items(*a.target, a.path, call))
                                              : DZ_TRY(jsonpath_query_items(args[0], a.path, call, probe));
      DZ_CHECK(probe.poll());
      out = DZ_TRY(to_jsonb(JsonValue::array(std::move(items)), probe));
      break;
    }
  }
  DZ_CHECK(probe.poll());
  return out;
}

enum class SqlJsonOp : uint8_t { Exists, Value, Query };

Result<Value, SqlError> sql_json_function(std::span<const Value> args, const CancelFlag* flag, SqlJsonOp op,
                                          const char* name) {
  CancelProbe probe(flag);
  DZ_CHECK(probe.poll());
  if (args.size() != 2) {
    return fail(SqlError::invalid_value(std::string(name) + " requires 2 argument(s), got " +
                                        std::to_string(args.size())));
  }
  JsonValue target = DZ_TRY(value_to_json(args[0], probe));
  std::string path = DZ_TRY(text_path_arg(args[1], probe));
  DZ_CHECK(probe.poll());
  JsonPathCall call;
  call.flag = probe.flag();
  Value out;
  switch (op) {
    case SqlJsonOp::Exists: {
      std::optional<bool> found = DZ_TRY(jsonpath_exists(target, path, call));
      DZ_CHECK(probe.poll());
      out = Value::boolean(found.value_or(false));
      break;
    }
    case SqlJsonOp::Value: {
      std::optional<JsonValue> first = DZ_TRY(jsonpath_query_first(target, path, call));
      DZ_CHECK(probe.poll());
      if (!first || first->is_null()) break;
      if (first->is_string()) {
        out = Value::text(first->as_string());
      } else {
        out = Value::text(DZ_TRY(render_json_text(*first, false, probe)));
      }
      break;
    }
    case SqlJsonOp::Query: {
      std::vector<JsonValue> items = DZ_TRY(jsonpath_query_items(target, path, call));
      DZ_CHECK(probe.poll());
      if (items.size() == 1) {
        out = DZ_TRY(to_jsonb(std::move(items[0]), probe));
      } else if (!items.empty()) {
        out = DZ_TRY(to_jsonb(JsonValue::array(std::move(items)), probe));
      }
      break;
    }
  }
  DZ_CHECK(probe.poll());
  return out;
}

}  // namespace

Result<Value, SqlError> jsonb_path_exists(std::span<const Value> args, const CancelFlag* flag) {
  return path_family(args, flag, Op::Exists, false, "jsonb_path_exists");
}
Result<Value, SqlError> jsonb_path_exists_tz(std::span<const Value> args, const CancelFlag* flag) {
  return path_family(args, flag, Op::Exists, true, "jsonb_path_exists_tz");
}
Result<Value, SqlError> jsonb_path_match_operator(const Value& doc, const Value& path, const CancelFlag* flag) {
  CancelProbe probe(flag);
  DZ_CHECK(probe.poll());
  const JsonValue target = DZ_TRY(value_to_json(doc, probe));
  const std::string text = DZ_TRY(text_path_arg(path, probe));
  DZ_CHECK(probe.poll());
  const std::vector<JsonValue> items = DZ_TRY(jsonpath_query_items(target, text, JsonPathCall{nullptr, false, false, probe.flag()}));
  // Unlike the function, the operator answers for any number of items of
  // any kind: one true among them is a match.
  bool matched = false;
  for (const JsonValue& item : items) {
    DZ_CHECK(probe.step());
    if (item.is_bool() && item.as_bool()) {
      matched = true;
      break;
    }
  }
  DZ_CHECK(probe.poll());
  return Value::boolean(matched);
}

Result<Value, SqlError> jsonb_path_match(std::span<const Value> args, const CancelFlag* flag) {
  return path_family(args, flag, Op::Match, false, "jsonb_path_match");
}
Result<Value, SqlError> jsonb_path_match_tz(std::span<const Value> args, const CancelFlag* flag) {
  return path_family(args, flag, Op::Match, true, "jsonb_path_match_tz");
}
Result<Value, SqlError> jsonb_path_query_first(std::span<const Value> args, const CancelFlag* flag) {
  return path_family(args, flag, Op::QueryFirst, false, "jsonb_path_query_first");
}
Result<Value, SqlError> jsonb_path_query_first_tz(std::span<const Value> args, const CancelFlag* flag) {
  return path_family(args, flag, Op::QueryFirst, true, "jsonb_path_query_first_tz");
}
Result<Value, SqlError> jsonb_path_query_array(std::span<const Value> args, const CancelFlag* flag) {
  return path_family(args, flag, Op::QueryArray, false, "jsonb_path_query_array");
}
Result<Value, SqlError> jsonb_path_query_array_tz(std::span<const Value> args, const CancelFlag* flag) {
  return path_family(args, flag, Op::QueryArray, true, "jsonb_path_query_array_tz");
}

Result<Value, SqlError> json_exists_fn(std::span<const Value> args, const CancelFlag* flag) {
  return sql_json_function(args, flag, SqlJsonOp::Exists, "JSON_EXISTS");
}
Result<Value, SqlError> json_value_fn(std::span<const Value> args, const CancelFlag* flag) {
  return sql_json_function(args, flag, SqlJsonOp::Value, "JSON_VALUE");
}
Result<Value, SqlError> json_query_fn(std::span<const Value> args, const CancelFlag* flag) {
  return sql_json_function(args, flag, SqlJsonOp::Query, "JSON_QUERY");
}

}  // namespace dz::sql
