// The SQL/JSON path functions and the `@?` operator over the path bridge.
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "sql/json/path_bridge.hpp"
#include "sql/json/path_functions.hpp"
#include "sql/json/session.hpp"

namespace dz::sql {
namespace {

using testing::jb;
using testing::js;
using testing::show;
using testing::tx;

std::string call(JsonPathFn fn, std::vector<Value> args) { return show(fn(args, nullptr)); }

TEST(JsonPathFunctions, ExistsMatchAndQueries) {
  Value arr = jb("[1,2,3]");
  EXPECT_EQ(call(jsonb_path_exists, {arr, tx("$[*] ? (@ > 2)")}), "true");
  EXPECT_EQ(call(jsonb_path_exists, {arr, tx("$[*] ? (@ > 5)")}), "false");
  EXPECT_EQ(call(jsonb_path_exists, {arr, tx("$[*] ? (@ > 5)"), Value::null(), Value::null()}), "false");
  EXPECT_EQ(call(jsonb_path_exists, {arr, tx("$"), Value::null(), Value::null(), Value::null()}),
            "invalid value: jsonb_path_exists: expected 2..=4 arguments");
  EXPECT_EQ(call(jsonb_path_exists, {arr, tx("$[0] > 5")}), "true");  // a predicate path always yields one item
  EXPECT_EQ(call(jsonb_path_query_array, {arr, tx("$[*] ? (@ > 1)")}), "jsonb:[2,3]");
  EXPECT_EQ(call(jsonb_path_query_array, {arr, tx("$[*] ? (@ > 9)")}), "jsonb:[]");
  EXPECT_EQ(call(jsonb_path_query_first, {arr, tx("$[*] ? (@ > 1)")}), "jsonb:2");
  EXPECT_EQ(call(jsonb_path_query_first, {jb("[null]"), tx("$[0]")}), "jsonb:null");
  EXPECT_EQ(call(jsonb_path_query_first_tz, {arr, tx("$[*]")}), "jsonb:1");
  EXPECT_EQ(call(jsonb_path_match, {jb("{\"a\":1}"), tx("$.a == 1")}), "true");
  EXPECT_EQ(call(jsonb_path_match, {jb("{\"a\":\"x\"}"), tx("$.a > 0")}),
            "invalid value: jsonb_path_match: result is not a boolean");
  EXPECT_EQ(call(jsonb_path_match, {jb("{\"a\":\"x\"}"), tx("$.a > 0"), Value::null(), Value::boolean(true)}), "NULL");
  EXPECT_EQ(call(jsonb_path_match, {jb("[true,false]"), tx("$[*]")}),
            "invalid value: jsonb_path_match: expected exactly one boolean result");
  EXPECT_EQ(call(jsonb_path_match_tz, {jb("[true,false]"), tx("$[*]")}),
            "invalid value: jsonb_path_match_tz: expected exactly one boolean result");
}

TEST(JsonPathFunctions, ArgumentsAndErrors) {
  Value obj = jb("{\"a\":1}");
  EXPECT_EQ(call(jsonb_path_exists, {tx("{\"a\":1}"), tx("$.a")}), "type mismatch: expected JSON or JSONB, got TEXT");
  EXPECT_EQ(call(jsonb_path_exists, {obj, jb("1")}), "type mismatch: expected TEXT path, got JSONB");
  // A JSON path operand is read as path text verbatim: here a string literal.
  EXPECT_EQ(call(jsonb_path_query_first, {obj, js("\"$.a\"")}), "jsonb:\"$.a\"");
  EXPECT_EQ(call(jsonb_path_exists, {obj, tx("$.a"), jb("[1]")}),
            "invalid value: jsonpath vars argument must be a JSONB object");
  EXPECT_EQ(call(jsonb_path_exists, {obj, tx("$.a"), jb("[1]"), Value::boolean(true)}),
            "invalid value: jsonpath vars argument must be a JSONB object");
  EXPECT_EQ(call(jsonb_path_exists, {obj, tx("$.a"), Value::null(), testing::in(1)}),
            "type mismatch: expected BOOLEAN, got INTEGER");
  EXPECT_EQ(call(jsonb_path_exists, {obj, tx("$.a ? (@ == $v)"), jb("{\"v\":1}")}), "true");
  EXPECT_EQ(call(jsonb_path_exists, {obj, tx("$.a ? (@ == $v)"), Value::null(), Value::boolean(true)}),
            "invalid value: JSON path eval: could not find jsonpath variable \"v\"");
  EXPECT_EQ(call(jsonb_path_exists, {obj, tx("strict $.b")}),
            "invalid value: JSON path eval: JSON object does not contain key \"b\"");
  EXPECT_EQ(call(jsonb_path_exists, {obj, tx("strict $.b"), Value::null(), Value::boolean(true)}), "NULL");
  EXPECT_EQ(call(jsonb_path_query_array, {obj, tx("strict $.b"), Value::null(), Value::boolean(true)}), "jsonb:[]");
  EXPECT_EQ(call(jsonb_path_exists, {obj, tx("$.b")}), "false");  // lax
  EXPECT_EQ(call(jsonb_path_exists, {obj, tx("$$"), Value::null(), Value::boolean(true)}).substr(0, 33),
            "invalid value: invalid JSON path:");
}

TEST(JsonPathFunctions, SqlJsonQueryFunctions) {
  Value doc = js("{\"a\":[1,\"s\",{\"b\":null},null]}");
  EXPECT_EQ(call(json_exists_fn, {doc, tx("$.a[1]")}), "true");
  EXPECT_EQ(call(json_exists_fn, {doc, tx("$.z")}), "false");
  EXPECT_EQ(call(json_value_fn, {doc, tx("$.a[1]")}), "text:s");
  EXPECT_EQ(call(json_value_fn, {doc, tx("$.a[2]")}), "text:{\"b\":null}");
  EXPECT_EQ(call(json_value_fn, {doc, tx("$.a[3]")}), "NULL");
  EXPECT_EQ(call(json_value_fn, {doc, tx("$.a[0] == 1")}), "text:true");
  EXPECT_EQ(call(json_query_fn, {doc, tx("$.a[0]")}), "jsonb:1");
  EXPECT_EQ(call(json_query_fn, {doc, tx("$.a[0 to 1]")}), "jsonb:[1,\"s\"]");
  EXPECT_EQ(call(json_query_fn, {doc, tx("$.z")}), "NULL");
  EXPECT_EQ(call(json_query_fn, {doc, tx("$.a[0] == 2")}), "jsonb:false");
}

TEST(JsonPathFunctions, SessionZoneReachesTzForms) {
  std::vector<Value> args = {jb("\"2024-05-01\""), tx("$.timestamp_tz()")};
  EXPECT_EQ(call(jsonb_path_query_first_tz, args), "jsonb:\"2024-05-01T00:00:00+00:00\"");
  {
    JsonSessionScope scope(JsonSession{datetime::TzHandle::fixed(5 * 3600).value(), datetime::CivilDate{2024, 5, 1}});
    EXPECT_EQ(call(jsonb_path_query_first_tz, args), "jsonb:\"2024-05-01T00:00:00+05:00\"");
    EXPECT_EQ(call(jsonb_path_query_first, args),
              "invalid value: JSON path eval: cannot convert value from date to timestamptz without time zone usage");
    EXPECT_EQ(call(jsonb_path_query_first, {args[0], args[1], Value::null(), Value::boolean(true)}),
              "invalid value: JSON path eval: cannot convert value from date to timestamptz without time zone usage");
  }
  EXPECT_FALSE(json_session_time_zone().has_value());  // restored when the scope ends
}

TEST(JsonPathFunctions, ExistsOperatorAndCancellation) {
  EXPECT_EQ(show(json_path_exists_op(jb("{\"a\":[1,2]}"), tx("$.a[*] ? (@ == 2)"), nullptr)), "true");
  EXPECT_EQ(show(json_path_exists_op(jb("{\"a\":[1,2]}"), js("\"$\""), nullptr)), "true");
  EXPECT_EQ(show(json_path_exists_op(jb("{\"a\":[1,2]}"), tx("$.a[*] ? (@ == 3)"), nullptr)), "false");
  EXPECT_EQ(show(json_path_exists_op(jb("{\"a\":1}"), tx("strict $.b"), nullptr)),
            "invalid value: JSON path eval: JSON object does not contain key \"b\"");
  EXPECT_EQ(show(json_path_exists_op(jb("{}"), jb("1"), nullptr)), "type mismatch: expected TEXT path, got JSONB");
  CancelFlag flag = CancelFlag::make();
  flag.cancel();
  std::vector<Value> args = {jb("[1]"), tx("$[*]"), Value::null(), Value::boolean(true)};
  auto r = jsonb_path_query_array(args, &flag);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_interrupted());
  EXPECT_EQ(r.error().display(), "storage error: the operation was cancelled");
}

}  // namespace
}  // namespace dz::sql
