#include "sql/json/path_bridge.hpp"

#include <string>
#include <utility>

#include "base/lru_map.hpp"
#include "jsonpath/eval.hpp"
#include "jsonpath/parser.hpp"
#include "sql/json/contains.hpp"
#include "sql/json/json_convert.hpp"
#include "sql/json/session.hpp"

namespace dz::sql {

Result<jsonpath::JsonPath, SqlError> prepare_json_path(std::string_view text) {
  auto parsed = jsonpath::parse_json_path(text);
  if (!parsed) return fail(SqlError::invalid_value("invalid JSON path: " + parsed.error().display()));
  jsonpath::JsonPath path = std::move(*parsed);
  if (const auto& session = json_session_time_zone()) {
    path.session_time_zone = session->zone;
    path.session_date = session->date;
  }
  return path;
}

namespace {

// Least recently used paths by text; texts too long to be worth keeping
// are parsed every time.
class PathCache {
 public:
  std::shared_ptr<const jsonpath::JsonPath> find(std::string_view text) {
    auto* hit = entries_.get(text);
    return hit == nullptr ? nullptr : *hit;
  }

  void insert(std::string_view text, std::shared_ptr<const jsonpath::JsonPath> path) {
    if (text.size() > kJsonPathCacheMaxText) return;
    entries_.put(std::string(text), std::move(path));
  }

 private:
  LruMap<std::shared_ptr<const jsonpath::JsonPath>> entries_{kJsonPathCacheEntries};
};

thread_local PathCache t_path_cache;

}  // namespace

Result<PreparedJsonPath, SqlError> prepare_cached_json_path(std::string_view text) {
  PreparedJsonPath prepared;
  prepared.path = t_path_cache.find(text);
  if (prepared.path == nullptr) {
    // Failures are not kept: the parser reports them again, with the same text.
    auto parsed = jsonpath::parse_json_path(text);
    if (!parsed) return fail(SqlError::invalid_value("invalid JSON path: " + parsed.error().display()));
    prepared.path = std::make_shared<const jsonpath::JsonPath>(std::move(*parsed));
    t_path_cache.insert(text, prepared.path);
  }
  if (const auto& session = json_session_time_zone()) {
    prepared.zone = session->zone;
    prepared.date = session->date;
  }
  return prepared;
}

namespace {

// Errors that silent mode must still report.
bool survives_silent(const jsonpath::JsonPathError& e) {
  return e.kind == jsonpath::JsonPathError::Kind::UnknownVariable ||
         e.kind == jsonpath::JsonPathError::Kind::TimeZoneRequired;
}

// Runs the path; nothing when silent swallowed an evaluation error.
Result<std::optional<jsonpath::PathItems>, SqlError> run(const JsonValue& target, std::string_view text,
                                                         const JsonPathCall& call, bool first_only) {
  const PreparedJsonPath prepared = DZ_TRY(prepare_cached_json_path(text));
  const JsonValue null_vars;
  jsonpath::EvalResult<jsonpath::PathItems> result = [&]() -> jsonpath::EvalResult<jsonpath::PathItems> {
    if (call.vars != nullptr && !call.vars->is_object()) {
      return fail(jsonpath::EvalFailure::of(jsonpath::JsonPathError::of(jsonpath::JsonPathError::Kind::VarsNotObject)));
    }
    jsonpath::EvalOptions options;
    options.first_only = first_only;
    options.tz_allowed = call.tz;
    options.cancel = call.flag;
    if (prepared.zone) {
      options.session_time_zone = &*prepared.zone;
      options.session_date = prepared.date;
    }
    return jsonpath::eval_json_path(*prepared.path, target, call.vars != nullptr ? *call.vars : null_vars, options);
  }();
  if (result) return std::optional<jsonpath::PathItems>(std::move(*result));
  const jsonpath::EvalFailure& failure = result.error();
  if (failure.interrupted) return fail(SqlError::interrupted());
  if (call.silent && !survives_silent(failure.error)) return std::optional<jsonpath::PathItems>();
  return fail(SqlError::invalid_value("JSON path eval: " + failure.error.display()));
}

}  // namespace

Result<std::vector<JsonValue>, SqlError> jsonpath_query_items(const JsonValue& target, std::string_view path,
                                                              const JsonPathCall& call) {
  std::optional<jsonpath::PathItems> items = DZ_TRY(run(target, path, call, false));
  std::vector<JsonValue> out;
  if (!items) return out;
  out.reserve(items->size());
  for (const jsonpath::PathItem& item : *items) out.push_back(item.value());
  return out;
}

Result<std::optional<JsonValue>, SqlError> jsonpath_query_first(const JsonValue& target, std::string_view path,
                                                                const JsonPathCall& call) {
  std::optional<jsonpath::PathItems> items = DZ_TRY(run(target, path, call, true));
  if (!items || items->empty()) return std::optional<JsonValue>();
  return std::optional<JsonValue>(items->front().value());
}

Result<std::optional<bool>, SqlError> jsonpath_exists(const JsonValue& target, std::string_view path,
                                                      const JsonPathCall& call) {
  std::optional<jsonpath::PathItems> items = DZ_TRY(run(target, path, call, true));
  if (!items) return std::optional<bool>();
  return std::optional<bool>(!items->empty());
}

Result<std::optional<JsonValue>, SqlError> jsonpath_vars_arg(const Value& v, CancelProbe& probe) {
  if (v.is_null()) return std::optional<JsonValue>();
  JsonValue vars = DZ_TRY(value_to_json(v, probe));
  if (!vars.is_object()) return fail(SqlError::invalid_value("jsonpath vars argument must be a JSONB object"));
  return std::optional<JsonValue>(std::move(vars));
}

Result<bool, SqlError> jsonpath_silent_arg(const Value& v) {
  if (v.is_null()) return false;
  if (!v.is(ValueKind::Boolean)) return fail(SqlError::type_mismatch("BOOLEAN", v.data_type().display()));
  return v.as_bool();
}

Result<Value, SqlError> json_path_exists_op(const Value& doc, const Value& path, const CancelFlag* flag) {
  CancelProbe probe(flag);
  DZ_CHECK(probe.poll());
  JsonValue target = DZ_TRY(value_to_json(doc, probe));
  std::string text = DZ_TRY(text_path_arg(path, probe));
  DZ_CHECK(probe.poll());
  JsonPathCall call;
  call.flag = probe.flag();
  std::optional<bool> found = DZ_TRY(jsonpath_exists(target, text, call));
  DZ_CHECK(probe.poll());
  return Value::boolean(found.value_or(false));
}

}  // namespace dz::sql
