#include "sql/json/path_bridge.hpp"

#include <string>
#include <utility>

#include "base/lru_map.hpp"
#include "jsonpath/eval.hpp"
#include "jsonpath/parser.hpp"
#include "sql/json/contains.hpp"
#include "sql/json/json_convert.hpp"
#include "sql/json/jsonb.hpp"
#include "sql/json/path_walk.hpp"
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

// Runs `path` with the session state `prepared` carries; nothing when
// silent swallowed an evaluation error.
Result<std::optional<jsonpath::PathItems>, SqlError> run_path(const JsonValue& target, const jsonpath::JsonPath& path,
                                                              const PreparedJsonPath& prepared,
                                                              const JsonPathCall& call, bool first_only) {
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
    return jsonpath::eval_json_path(path, target, call.vars != nullptr ? *call.vars : null_vars, options);
  }();
  if (result) return std::optional<jsonpath::PathItems>(std::move(*result));
  const jsonpath::EvalFailure& failure = result.error();
  if (failure.interrupted) return fail(SqlError::interrupted());
  if (call.silent && !survives_silent(failure.error)) return std::optional<jsonpath::PathItems>();
  return fail(SqlError::invalid_value("JSON path eval: " + failure.error.display()));
}

Result<std::optional<jsonpath::PathItems>, SqlError> run(const JsonValue& target, std::string_view text,
                                                         const JsonPathCall& call, bool first_only) {
  const PreparedJsonPath prepared = DZ_TRY(prepare_cached_json_path(text));
  return run_path(target, *prepared.path, prepared, call, first_only);
}

// The items of the path over a JSON or JSONB value (none: silent swallowed
// an error). A JSONB document has the path's leading steps walked on its
// bytes and only the value they reach decoded.
Result<std::optional<std::vector<JsonValue>>, SqlError> run_on_value(const Value& doc, std::string_view text,
                                                                     const JsonPathCall& call, bool first_only,
                                                                     CancelProbe& probe) {
  auto items_of = [](std::optional<jsonpath::PathItems> items) {
    if (!items) return std::optional<std::vector<JsonValue>>();
    std::vector<JsonValue> out;
    out.reserve(items->size());
    for (const jsonpath::PathItem& item : *items) out.push_back(item.value());
    return std::optional<std::vector<JsonValue>>(std::move(out));
  };
  const bool vars_usable = call.vars == nullptr || call.vars->is_object();
  if (!doc.is(ValueKind::Jsonb) || !vars_usable) {
    const JsonValue target = DZ_TRY(value_to_json(doc, probe));
    return items_of(DZ_TRY(run(target, text, call, first_only)));
  }
  const PreparedJsonPath prepared = DZ_TRY(prepare_cached_json_path(text));
  std::optional<WalkedPath> walked = DZ_TRY(walk_jsonb_path(doc.as_bytes(), *prepared.path, probe));
  if (!walked) {
    const JsonValue target = DZ_TRY(jsonb_decode(doc.as_bytes(), probe));
    return items_of(DZ_TRY(run_path(target, *prepared.path, prepared, call, first_only)));
  }
  std::vector<JsonValue> out;
  if (walked->nothing) return std::optional<std::vector<JsonValue>>(std::move(out));
  const JsonValue reached = DZ_TRY(jsonb_decode(walked->reached, probe));
  if (walked->complete) {
    out.push_back(reached);
    return std::optional<std::vector<JsonValue>>(std::move(out));
  }
  return items_of(DZ_TRY(run_path(reached, *walked->rest, prepared, call, first_only)));
}

}  // namespace

Result<std::vector<JsonValue>, SqlError> jsonpath_query_items(const Value& doc, std::string_view path,
                                                              const JsonPathCall& call, CancelProbe& probe) {
  auto items = DZ_TRY(run_on_value(doc, path, call, false, probe));
  return items ? std::move(*items) : std::vector<JsonValue>();
}

Result<std::optional<JsonValue>, SqlError> jsonpath_query_first(const Value& doc, std::string_view path,
                                                                const JsonPathCall& call, CancelProbe& probe) {
  auto items = DZ_TRY(run_on_value(doc, path, call, true, probe));
  if (!items || items->empty()) return std::optional<JsonValue>();
  return std::optional<JsonValue>(std::move(items->front()));
}

Result<std::optional<bool>, SqlError> jsonpath_exists(const Value& doc, std::string_view path,
                                                      const JsonPathCall& call, CancelProbe& probe) {
  // A complete walk answers without decoding the value it reached.
  if (doc.is(ValueKind::Jsonb) && (call.vars == nullptr || call.vars->is_object())) {
    const PreparedJsonPath prepared = DZ_TRY(prepare_cached_json_path(path));
    std::optional<WalkedPath> walked = DZ_TRY(walk_jsonb_path(doc.as_bytes(), *prepared.path, probe));
    if (walked && (walked->nothing || walked->complete)) return std::optional<bool>(walked->complete);
  }
  auto items = DZ_TRY(run_on_value(doc, path, call, true, probe));
  if (!items) return std::optional<bool>();
  return std::optional<bool>(!items->empty());
}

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
  // JSON text is parsed first (its error before the path's); JSONB walks.
  std::optional<JsonValue> target;
  if (!doc.is(ValueKind::Jsonb)) target = DZ_TRY(value_to_json(doc, probe));
  std::string text = DZ_TRY(text_path_arg(path, probe));
  DZ_CHECK(probe.poll());
  JsonPathCall call;
  call.flag = probe.flag();
  std::optional<bool> found =
      target ? DZ_TRY(jsonpath_exists(*target, text, call)) : DZ_TRY(jsonpath_exists(doc, text, call, probe));
  DZ_CHECK(probe.poll());
  return Value::boolean(found.value_or(false));
}

}  // namespace dz::sql
