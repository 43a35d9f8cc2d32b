// Evaluation of a parsed path against a JSON document.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "datetime/civil.hpp"
#include "datetime/tz_handle.hpp"
#include "json/json_value.hpp"
#include "jsonpath/ast.hpp"
#include "jsonpath/datetime/value.hpp"
#include "jsonpath/error.hpp"

namespace dz::jsonpath {

using json::JsonValue;

// One item of an evaluation: a JSON value (referring into the document, the
// variables or an owned value kept alive by `owner`) or a datetime value.
struct PathItem {
  const JsonValue* json = nullptr;          // null for a datetime item
  std::shared_ptr<const JsonValue> owner;   // keeps `json` alive when it is not in the caller's values
  std::shared_ptr<const DateTimeValue> datetime;

  static PathItem ref(const JsonValue* v, std::shared_ptr<const JsonValue> owner = nullptr) {
    PathItem i;
    i.json = v;
    i.owner = std::move(owner);
    return i;
  }
  static PathItem owned(JsonValue v) {
    PathItem i;
    i.owner = std::make_shared<const JsonValue>(std::move(v));
    i.json = i.owner.get();
    return i;
  }
  static PathItem of(DateTimeValue v) {
    PathItem i;
    i.datetime = std::make_shared<const DateTimeValue>(std::move(v));
    return i;
  }
  bool is_datetime() const { return json == nullptr; }
  const JsonValue& value() const { return *json; }
};

using PathItems = std::vector<PathItem>;

enum class Truth : uint8_t { True, False, Unknown };

// A failed evaluation: a path error, or an interruption by the cancel flag,
// which is no path error (nothing absorbs it).
struct EvalFailure {
  bool interrupted = false;
  JsonPathError error;
  static EvalFailure of(JsonPathError e) { return EvalFailure{false, std::move(e)}; }
  static EvalFailure interruption() { return EvalFailure{true, {}}; }
};

template <class T>
using EvalResult = Result<T, EvalFailure>;

// Ids given to objects by .keyvalue(), by object identity.
struct ObjectIds {
  std::unordered_map<const JsonValue*, int64_t> ids;
  int64_t last_id = 0;
};

// Operands made of a literal and item methods ("\"2024-10-15\".datetime()")
// give the same items wherever they stand in one evaluation: their items are
// kept here after the first time, for the rest of the evaluation.
struct ConstantOperands {
  std::vector<std::pair<const PathExpr*, std::vector<PathItem>>> items;
};

struct PathEvalContext {
  const PathItem* current = nullptr;
  std::optional<uint64_t> last_length;
  const JsonValue* root = nullptr;
  const JsonValue* vars = nullptr;
  const datetime::TzHandle* time_zone = nullptr;
  ObjectIds* object_ids = nullptr;
  ConstantOperands* constants = nullptr;  // optional
  datetime::CivilDate today;
  bool strict = false;
  bool first_only = false;
  bool tz_allowed = false;
  CancelPoll* poll = nullptr;  // optional: items, pairs, candidates and calls are steps
};

EvalResult<PathItems> jsonpath_eval_expr(const PathEvalContext& ctx, const PathExpr& e);
EvalResult<Truth> jsonpath_eval_predicate(const PathEvalContext& ctx, const PathPredicate& p);
EvalResult<PathItems> jsonpath_eval_accessor(const PathEvalContext& ctx, const PathAccessor& a);
EvalResult<PathItems> jsonpath_eval_item_method(const PathEvalContext& ctx, const ItemMethod& m);
Result<PathItem, JsonPathError> resolve_path_value(const JsonValue* vars, const PathValue& v);
Result<JsonValue, JsonPathError> jsonpath_eval_unary(PathUnaryOp op, const JsonValue& v);
Result<JsonValue, JsonPathError> jsonpath_eval_arithmetic(PathArithOp op, const JsonValue& l, const JsonValue& r);

bool compare_bools(PathCompareOp op, bool a, bool b);
bool compare_strings(PathCompareOp op, std::string_view a, std::string_view b);

// A JSON number keeping exactly `text`, or the invalid-argument error of
// `method` for type numeric.
Result<JsonValue, JsonPathError> json_number_from_text(std::string_view text, std::string_view method);
JsonPathError invalid_numeric_argument(std::string_view text, std::string_view method);
PathItems single_item_sequence(PathItem item);

struct EvalOptions {
  bool first_only = false;
  bool tz_allowed = false;
  const CancelFlag* cancel = nullptr;
  // The session zone and date for this evaluation, used in place of the
  // path's own when set: a path shared between calls (and threads) is never
  // written to, so each call brings its session here instead.
  const datetime::TzHandle* session_time_zone = nullptr;
  std::optional<datetime::CivilDate> session_date;
};

// Evaluates the path against `context` with the variables `vars` (JSON null
// when there are none). Result items are JSON values: datetime values become
// strings with their canonical text; selected parts refer into `context` and
// `vars`, which must outlive the result.
EvalResult<PathItems> eval_json_path(const JsonPath& path, const JsonValue& context, const JsonValue& vars,
                                     const EvalOptions& options = {});

}  // namespace dz::jsonpath
