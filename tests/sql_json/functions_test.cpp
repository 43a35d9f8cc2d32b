// The JSON built-in functions as the dispatch calls them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "helpers.hpp"
#include "sql/json/accessors.hpp"
#include "sql/json/build.hpp"
#include "sql/types/conversion_hooks.hpp"

namespace dz::sql {
namespace {

using testing::in;
using testing::jb;
using testing::js;
using testing::show;
using testing::tx;

// The evaluator owns the text form of values; these tests install a stand-in
// for the kinds they use.
Result<std::string, SqlError> test_text_form(const Value& v) {
  if (v.is(ValueKind::Integer)) return std::to_string(v.as_integer());
  if (v.is(ValueKind::Boolean)) return std::string(v.as_bool() ? "TRUE" : "FALSE");
  if (v.is(ValueKind::Date)) return std::string("date#") + std::to_string(v.as_date());
  return fail(SqlError::unsupported("test text form"));
}

class JsonFunctions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ValueConversionHooks hooks;
    hooks.format_text = &test_text_form;
    install_value_conversion_hooks(hooks);
  }
};

std::string extract_path(std::vector<Value> args, DataType type = ValueKind::Json, bool as_text = false) {
  return show(json_extract_path_fn(args, nullptr, type, as_text));
}

TEST_F(JsonFunctions, Extract) {
  Value doc = js("{\"a\":[\"s\",{\"b\":1},null]}");
  EXPECT_EQ(show(json_extract_fn(doc, tx("$.a[0]"), nullptr)), "text:s");
  EXPECT_EQ(show(json_extract_fn(doc, tx("$.a[1]"), nullptr)), "text:{\"b\":1}");
  EXPECT_EQ(show(json_extract_fn(doc, tx("$.a[2]"), nullptr)), "NULL");
  EXPECT_EQ(show(json_extract_fn(doc, tx("$.a[*]"), nullptr)), "NULL");
  EXPECT_EQ(show(json_extract_fn(jb("{\"a\":[1,2]}"), tx("$.a[-1]"), nullptr)), "text:2");
  EXPECT_EQ(show(json_extract_fn(doc, in(1), nullptr)), "type mismatch: expected TEXT path, got INTEGER");
  EXPECT_EQ(show(json_extract_fn(tx("{}"), tx("$"), nullptr)), "type mismatch: expected JSON or JSONB, got TEXT");
}

TEST_F(JsonFunctions, ExtractPath) {
  Value doc = jb("{\"a\":{\"b\":\"x\",\"n\":null},\"l\":[1,2,3],\"2\":\"two\"}");
  EXPECT_EQ(extract_path({doc}, ValueKind::Jsonb), "jsonb:{\"2\":\"two\",\"a\":{\"b\":\"x\",\"n\":null},\"l\":[1,2,3]}");
  EXPECT_EQ(extract_path({doc}, ValueKind::Text, true), "text:{\"2\":\"two\",\"a\":{\"b\":\"x\",\"n\":null},\"l\":[1,2,3]}");
  EXPECT_EQ(extract_path({doc, tx("a"), Value::null()}), "NULL");
  EXPECT_EQ(extract_path({doc, tx("a"), tx("b")}, ValueKind::Text, true), "text:x");
  EXPECT_EQ(extract_path({doc, tx("a"), tx("n")}, ValueKind::Text, true), "NULL");
  EXPECT_EQ(extract_path({doc, tx("a"), tx("n")}, ValueKind::Jsonb), "jsonb:null");
  EXPECT_EQ(extract_path({doc, tx("l"), tx("-1")}), "json:3");
  EXPECT_EQ(extract_path({doc, tx("l"), tx("+0")}), "json:1");
  EXPECT_EQ(extract_path({doc, tx("l"), in(1)}), "json:2");
  EXPECT_EQ(extract_path({doc, in(2)}, ValueKind::Text, true), "text:two");
  for (const char* bad : {"1.0", "+", "", "99999999999999999999"}) {
    EXPECT_EQ(extract_path({doc, tx("l"), tx(bad)}), std::string("invalid value: array path key not integer: ") + bad);
  }
  EXPECT_EQ(extract_path({doc, tx("l"), tx("5")}), "NULL");
  EXPECT_EQ(extract_path({doc, tx("l"), tx("-4")}), "NULL");
  EXPECT_EQ(extract_path({doc, tx("a"), tx("b"), tx("c")}), "NULL");
}

TEST_F(JsonFunctions, LengthsTypesPrettyValid) {
  auto olen = [](const Value& v) { return show(json_object_length_fn(v, nullptr)); };
  auto alen = [](const Value& v) { return show(json_array_length_fn(v, nullptr)); };
  auto type = [](const Value& v) { return show(json_typeof_fn(v, nullptr)); };
  auto valid = [](const Value& v) { return show(json_valid_fn(v, nullptr)); };
  EXPECT_EQ(olen(jb("{}")), "0");
  EXPECT_EQ(olen(jb("{\"a\":[1,2],\"b\":{\"c\":1}}")), "2");
  EXPECT_EQ(olen(js("{\"a\":1,\"b\":2,\"a\":3}")), "2");
  EXPECT_EQ(alen(jb("[]")), "0");
  EXPECT_EQ(alen(jb("[1,[2,3],{\"a\":4}]")), "3");
  EXPECT_EQ(alen(js("[1, 2]")), "2");
  EXPECT_EQ(alen(js("{}")), "invalid value: jsonb_array_length called on non-array");
  EXPECT_EQ(alen(jb("{}")), "invalid value: jsonb_array_length called on non-array");
  EXPECT_EQ(olen(jb("[]")), "invalid value: jsonb_object_length called on non-object");
  EXPECT_EQ(type(jb("1")), "text:number");
  EXPECT_EQ(type(jb("1.5")), "text:number");
  EXPECT_EQ(type(jb("true")), "text:boolean");
  EXPECT_EQ(type(jb("false")), "text:boolean");
  EXPECT_EQ(type(js("null")), "text:null");
  EXPECT_EQ(type(js("\"s\"")), "text:string");
  EXPECT_EQ(type(jb("[]")), "text:array");
  EXPECT_EQ(type(js("{}")), "text:object");
  EXPECT_EQ(show(json_pretty_fn(jb("{\"b\":{},\"a\":[1,2]}"), nullptr)),
            "text:{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}");
  EXPECT_EQ(valid(tx("{\"a\":}")), "false");
  EXPECT_EQ(valid(tx("  ")), "false");
  EXPECT_EQ(valid(tx("[1]")), "true");
  EXPECT_EQ(valid(js("[1]")), "true");
  EXPECT_EQ(valid(jb("[1]")), "false");
  EXPECT_EQ(valid(in(1)), "false");
  CancelFlag flag = CancelFlag::make();
  flag.cancel();
  auto r = json_valid_fn(tx("[1]"), &flag);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_interrupted());
}

TEST_F(JsonFunctions, Constructors) {
  auto obj = [](std::vector<Value> args) { return show(json_object_fn(args, nullptr)); };
  EXPECT_EQ(obj({js("[\"a\",1,\"b\",[2,3]]")}), "json:{\"a\":1,\"b\":[2,3]}");
  EXPECT_EQ(obj({js("[\"a\",1,\"b\"]")}), "json:{\"a\":1}");
  EXPECT_EQ(obj({js("[\"a\"]")}), "json:{}");
  EXPECT_EQ(obj({js("[]")}), "json:{}");
  EXPECT_EQ(obj({js("[1,2]")}), "invalid value: json_object key must be string");
  EXPECT_EQ(obj({js("{\"a\":1}")}), "invalid value: json_object expects text array");
  EXPECT_EQ(obj({tx("[\"a\",1]")}), "type mismatch: expected JSON or JSONB, got TEXT");
  EXPECT_EQ(obj({js("[\"a\",\"b\"]"), js("[\"1\",\"2\"]")}), "json:{\"a\":\"1\",\"b\":\"2\"}");
  EXPECT_EQ(obj({tx("k"), tx("v")}), "json:{\"k\":\"v\"}");
  EXPECT_EQ(obj({js("[\"a\",\"a\"]"), js("[\"1\",\"2\"]")}), "json:{\"a\":\"2\"}");
  EXPECT_EQ(obj({js("[\"a\",\"b\"]"), js("[\"1\"]")}), "invalid value: json_object: keys and values must be same length");
  EXPECT_EQ(obj({}), "invalid value: json_object requires 1 or 2 arguments");
  EXPECT_EQ(obj({tx("a"), tx("b"), tx("c")}), "invalid value: json_object requires 1 or 2 arguments");
  EXPECT_EQ(obj({Value::null()}), "type mismatch: expected JSON or JSONB, got NULL");
  EXPECT_EQ(obj({Value::null(), Value::null()}), "type mismatch: expected TEXT array or JSON array, got NULL");

  auto to_json = [](const Value& v, DataType t = ValueKind::Json) { return show(to_json_fn(v, t, nullptr)); };
  EXPECT_EQ(to_json(Value::real(1.5)), "json:1.5");
  EXPECT_EQ(to_json(Value::real(100.0)), "json:100.0");
  EXPECT_EQ(to_json(Value::real(0.0)), "json:0.0");
  EXPECT_EQ(to_json(Value::real(-0.0)), "json:-0.0");
  EXPECT_EQ(to_json(Value::real(1e16)), "json:1e+16");
  EXPECT_EQ(to_json(Value::real(std::nan(""))), "invalid value: non-finite number");
  const float floats[] = {0.1f, std::numeric_limits<float>::quiet_NaN(), -2.0f};
  EXPECT_EQ(to_json(Value::vector(floats)), "json:[0.10000000149011612,null,-2.0]");
  const uint8_t blob[] = {0x0A, 0xFF};
  EXPECT_EQ(to_json(Value::blob(blob)), "json:\"0aff\"");
  EXPECT_EQ(to_json(Value::blob({})), "json:\"\"");
  EXPECT_EQ(to_json(Value::boolean(true)), "json:true");
  EXPECT_EQ(to_json(js("{\"b\":1, \"a\":2}")), "json:{\"a\":2,\"b\":1}");
  EXPECT_EQ(to_json(Value::array({in(1), Value::null(), Value::array({tx("x")})})), "json:[1,null,[\"x\"]]");
  EXPECT_EQ(to_json(Value::null(), ValueKind::Jsonb), "jsonb:null");
  EXPECT_EQ(to_json(tx("a\"b")), "json:\"a\\\"b\"");
  EXPECT_EQ(to_json(Value::date(5)), "json:\"date#5\"");

  auto build_array = [](std::vector<Value> args, DataType t) { return show(json_build_array_fn(args, t, nullptr)); };
  EXPECT_EQ(build_array({}, ValueKind::Json), "json:[]");
  EXPECT_EQ(build_array({in(1), tx("x"), Value::null()}, ValueKind::Jsonb), "jsonb:[1,\"x\",null]");

  auto build_object = [](std::vector<Value> args) {
    return show(json_build_object_fn(args, ValueKind::Json, nullptr));
  };
  EXPECT_EQ(build_object({tx("a"), in(1), Value::null(), in(2), tx("b"), Value::null()}), "json:{\"a\":1,\"b\":null}");
  EXPECT_EQ(build_object({in(1), tx("x")}), "json:{\"1\":\"x\"}");
  EXPECT_EQ(build_object({Value::boolean(true), in(1)}), "json:{\"TRUE\":1}");
  EXPECT_EQ(build_object({tx("a"), in(1), tx("a"), in(2)}), "json:{\"a\":2}");
  EXPECT_EQ(build_object({tx("a")}), "invalid value: jsonb_build_object requires an even number of arguments");
  EXPECT_EQ(build_object({}), "json:{}");
}

std::string set(const Value& doc, const char* path, const Value& v, bool create = true, DataType t = ValueKind::Json) {
  return show(json_set_fn(doc, tx(path), v, create, t, nullptr));
}
std::string insert(const Value& doc, const char* path, const Value& v, bool after = false) {
  return show(json_insert_fn(doc, tx(path), v, after, ValueKind::Json, nullptr));
}

TEST_F(JsonFunctions, SetAndInsert) {
  Value obj = js("{\"a\":1}");
  EXPECT_EQ(set(obj, "{b}", tx("2")), "json:{\"a\":1,\"b\":2}");
  EXPECT_EQ(set(obj, "{b}", tx("2"), false), "json:{\"a\":1}");
  EXPECT_EQ(set(js("{\"a\":{\"b\":1}}"), "{a,c}", tx("3")), "json:{\"a\":{\"b\":1,\"c\":3}}");
  EXPECT_EQ(set(obj, "{x,y}", tx("1")), "json:{\"a\":1}");
  EXPECT_EQ(set(obj, "{}", tx("5")), "json:{\"a\":1}");
  EXPECT_EQ(set(obj, "{a}", Value::null()), "json:{\"a\":null}");
  EXPECT_EQ(set(js("{}"), "{a}", tx("x")), "invalid value: invalid JSON: expected value at line 1 column 1");
  EXPECT_EQ(set(js("{}"), "{a}", tx("\"x\"")), "json:{\"a\":\"x\"}");
  Value arr = js("[0,1,2]");
  EXPECT_EQ(set(arr, "{5}", tx("9")), "json:[0,1,2,9]");
  EXPECT_EQ(set(arr, "{5}", tx("9"), false), "json:[0,1,2]");
  EXPECT_EQ(set(arr, "{-1}", tx("9")), "json:[0,1,9]");
  EXPECT_EQ(set(arr, "{-5}", tx("9")), "json:[9,0,1,2]");
  EXPECT_EQ(set(arr, "{-5}", tx("9"), false), "json:[0,1,2]");
  EXPECT_EQ(set(arr, "{-9223372036854775808}", tx("9")), "json:[9,0,1,2]");
  EXPECT_EQ(set(js("{\"1\":0}"), "{1}", tx("5")), "json:{\"1\":0}");
  EXPECT_EQ(set(js("[1]"), "{a}", tx("5")), "json:[1]");
  EXPECT_EQ(set(jb("{\"a\":1}"), "{a}", in(2)), "json:{\"a\":2}");
  EXPECT_EQ(set(js("{\"a\":1}"), "{a}", in(2), true, ValueKind::Jsonb), "jsonb:{\"a\":2}");
  EXPECT_EQ(show(json_set_fn(js("{}"), Value::null(), tx("1"), true, ValueKind::Json, nullptr)),
            "type mismatch: expected TEXT or path array, got NULL");

  EXPECT_EQ(insert(arr, "{1}", tx("9")), "json:[0,9,1,2]");
  EXPECT_EQ(insert(arr, "{1}", tx("9"), true), "json:[0,1,9,2]");
  EXPECT_EQ(insert(arr, "{-1}", tx("9")), "json:[0,1,9,2]");
  EXPECT_EQ(insert(arr, "{-1}", tx("9"), true), "json:[0,1,2,9]");
  EXPECT_EQ(insert(arr, "{10}", tx("9")), "json:[0,1,2,9]");
  EXPECT_EQ(insert(arr, "{-10}", tx("9")), "json:[9,0,1,2]");
  EXPECT_EQ(insert(obj, "{a}", tx("2")), "invalid value: cannot replace existing key; jsonb_set replaces a key's value");
  EXPECT_EQ(insert(obj, "{b}", tx("2")), "json:{\"a\":1,\"b\":2}");
}

TEST_F(JsonFunctions, StripNulls) {
  EXPECT_EQ(show(json_strip_nulls_fn(js("{\"a\":null,\"b\":[null,{\"c\":null}],\"d\":{\"e\":null}}"), ValueKind::Json,
                                     nullptr)),
            "json:{\"b\":[null,{}],\"d\":{}}");
  EXPECT_EQ(show(json_strip_nulls_fn(js("[null]"), ValueKind::Json, nullptr)), "json:[null]");
  EXPECT_EQ(show(json_strip_nulls_fn(js("[null]"), ValueKind::Jsonb, nullptr)), "jsonb:[null]");
}

TEST_F(JsonFunctions, NestingBeyondTheLimitIsRefusedWithoutCrashing) {
  // Builders can nest documents in loops; every result past the limit fails.
  Value doc = Value::null();
  std::string last_error;
  for (int i = 0; i < 200; ++i) {
    auto next = json_build_array_fn(std::vector<Value>{doc}, ValueKind::Jsonb, nullptr);
    if (!next) {
      last_error = next.error().display();
      break;
    }
    doc = std::move(*next);
  }
  EXPECT_EQ(last_error, "invalid value: recursion limit exceeded");

  Value self = jb("{\"a\":1}");
  last_error.clear();
  for (int i = 0; i < 200 && last_error.empty(); ++i) {
    auto next = json_set_fn(self, tx("{a}"), self, true, ValueKind::Json, nullptr);
    if (!next) {
      last_error = next.error().display();
    } else {
      self = std::move(*next);
    }
  }
  EXPECT_EQ(last_error, "invalid value: recursion limit exceeded");

  Value nested = Value::array({in(1)});
  for (int i = 0; i < 200; ++i) nested = Value::array({nested});
  EXPECT_EQ(show(to_json_fn(nested, ValueKind::Json, nullptr)), "invalid value: recursion limit exceeded");
}

}  // namespace
}  // namespace dz::sql
