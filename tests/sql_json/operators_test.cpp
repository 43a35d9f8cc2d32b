// The JSON operators as the evaluator calls them, on JSON and JSONB operands.
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "sql/json/access.hpp"
#include "sql/json/contains.hpp"
#include "sql/json/edit.hpp"

namespace dz::sql {
namespace {

using testing::in;
using testing::jb;
using testing::js;
using testing::show;
using testing::tx;

std::string get(const Value& d, const Value& k) { return show(json_get_op(d, k, false, nullptr)); }
std::string get_text(const Value& d, const Value& k) { return show(json_get_op(d, k, true, nullptr)); }
std::string path_get(const Value& d, const Value& p) { return show(json_get_path_op(d, p, false, nullptr)); }
std::string path_text(const Value& d, const Value& p) { return show(json_get_path_op(d, p, true, nullptr)); }
std::string contains(const Value& a, const Value& b) { return show(json_contains_op(a, b, nullptr)); }
std::string concat(const Value& a, const Value& b) { return show(json_concat(a, b, nullptr)); }
std::string minus(const Value& a, const Value& b) { return show(json_subtract(a, b, nullptr)); }
std::string delete_path(const Value& a, const Value& b) { return show(json_delete_path(a, b, nullptr)); }

TEST(JsonAccess, ArrowOnJsonb) {
  Value arr = jb("[10,20,30]");
  EXPECT_EQ(get(arr, in(-1)), "jsonb:30");
  EXPECT_EQ(get(arr, in(-3)), "jsonb:10");
  EXPECT_EQ(get(arr, in(-4)), "NULL");
  EXPECT_EQ(get(arr, in(3)), "NULL");
  EXPECT_EQ(get(arr, in(0)), "jsonb:10");
  EXPECT_EQ(get(jb("{\"0\":1}"), in(0)), "NULL");
  for (const char* doc : {"[1]", "\"a\"", "5"}) EXPECT_EQ(get(jb(doc), tx("a")), "NULL") << doc;
  EXPECT_EQ(get(jb("{\"a\":1}"), Value::boolean(true)), "NULL");
  EXPECT_EQ(get(jb("[1]"), Value::real(0)), "NULL");
  EXPECT_EQ(get(jb("{\"a\":null}"), tx("a")), "jsonb:null");
  EXPECT_EQ(get_text(jb("{\"a\":null}"), tx("a")), "NULL");
  EXPECT_EQ(get_text(jb("{\"a\":\"x\\ny\"}"), tx("a")), "text:x\ny");
  EXPECT_EQ(get_text(jb("{\"a\":{\"c\":[1, 2.50]}}"), tx("a")), "text:{\"c\":[1,2.5]}");
  EXPECT_EQ(get_text(jb("[1.5, 100, true, 1e16]"), in(0)), "text:1.5");
  EXPECT_EQ(get_text(jb("[1.5, 100, true, 1e16]"), in(1)), "text:100");
  EXPECT_EQ(get_text(jb("[1.5, 100, true, 1e16]"), in(2)), "text:true");
  EXPECT_EQ(get_text(jb("[1.5, 100, true, 1e16]"), in(3)), "text:1e+16");
  // A member key that is not a string fails once the walk reaches it.
  Value bad = Value::jsonb(testing::hex_bytes("7A 30 01 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(get(bad, tx("a")), "invalid value: JSONB object key not string");
  // The first of repeated stored keys answers `->`.
  Value dup = Value::jsonb(testing::hex_bytes("76 51 61 00 51 61 10"));
  EXPECT_EQ(get(dup, tx("a")), "jsonb:null");
}

TEST(JsonAccess, ArrowOnJsonText) {
  EXPECT_EQ(get(js("{\"a\": [1, 2]}"), tx("a")), "json:[1,2]");
  EXPECT_EQ(get_text(js("{\"a\": 1.50}"), tx("a")), "text:1.50");
  EXPECT_EQ(get(js("[1, 2]"), in(-1)), "json:2");
  EXPECT_EQ(get(js("[1, 2]"), tx("0")), "NULL");
  EXPECT_EQ(get(js("{\"a\":1}"), in(0)), "NULL");
  EXPECT_EQ(get(tx("{\"a\":1}"), tx("a")), "type mismatch: expected JSON or JSONB, got TEXT");
  EXPECT_EQ(get_text(tx("{}"), tx("a")), "type mismatch: expected JSON or JSONB, got TEXT");
  EXPECT_EQ(get(js("{"), tx("a")), "invalid value: invalid JSON: EOF while parsing an object at line 1 column 1");
}

TEST(JsonAccess, PathOperators) {
  Value doc = jb("{\"a\":[5,6]}");
  EXPECT_EQ(path_get(doc, tx("{a,1}")), "jsonb:6");
  EXPECT_EQ(path_get(doc, js("[\"a\",\"-1\"]")), "jsonb:6");
  EXPECT_EQ(path_get(doc, tx("$.a[*]")), "NULL");
  EXPECT_EQ(path_get(doc, tx("{}")), "jsonb:{\"a\":[5,6]}");
  EXPECT_EQ(path_get(js("{\"a\": [5, 6]}"), tx("{}")), "json:{\"a\":[5,6]}");
  EXPECT_EQ(path_get(js("{\"a\": [5, 6]}"), tx("{a,-2}")), "json:5");
  EXPECT_EQ(path_text(jb("{\"a\":{\"b\":\"s\\\"t\"}}"), tx("{a,b}")), "text:s\"t");
  EXPECT_EQ(path_text(jb("{\"a\":1}"), tx("{a,b}")), "NULL");
  EXPECT_EQ(path_text(jb("{\"a\":[1,2]}"), tx("{a}")), "text:[1,2]");
  EXPECT_EQ(path_get(jb("[1]"), Value::boolean(true)), "type mismatch: expected TEXT or path array, got BOOLEAN");
  EXPECT_EQ(path_get(tx("[1]"), tx("{0}")), "type mismatch: expected JSON or JSONB, got TEXT");
}

TEST(JsonContains, TablesOfContainment) {
  struct Case {
    Value a, b;
    const char* want;
  } cases[] = {
      {jb("{\"a\":1,\"b\":[1,2,3]}"), jb("{\"b\":[3,1]}"), "true"},
      {jb("{\"a\":1,\"b\":[1,2,3]}"), jb("{\"b\":[3,3]}"), "true"},
      {jb("{\"a\":1,\"b\":[1,2,3]}"), jb("{\"b\":3}"), "false"},
      {jb("[1,2,3]"), jb("2"), "true"},
      {jb("[[1,2]]"), jb("[1]"), "false"},
      {jb("[[1,2]]"), jb("[[1]]"), "true"},
      {jb("{\"a\":1}"), jb("{}"), "true"},
      {jb("[]"), jb("[]"), "true"},
      {jb("[1]"), jb("[]"), "true"},
      {jb("[]"), jb("[1]"), "false"},
      {jb("{}"), jb("{\"a\":1}"), "false"},
      {jb("{\"a\":1}"), jb("[]"), "false"},
      {jb("[]"), jb("{}"), "false"},
      {jb("[1]"), jb("[1.0]"), "false"},
      {jb("{\"a\":true}"), jb("{\"a\":false}"), "false"},
      {jb("[1.5]"), jb("[1.50]"), "true"},
      {js("[1.5]"), js("[1.50]"), "false"},
      {js("[1.5]"), jb("[1.50]"), "true"},  // the JSONB side decodes to 1.5
      {js("{\"a\":{\"b\":[1,{\"c\":2}]}}"), js("{\"a\":{\"b\":[{}]}}"), "true"},
      {js("[1,[2]]"), js("[[2],1]"), "true"},
      {js("\"x\""), js("\"x\""), "true"},
      {jb("0.0"), jb("-0.0"), "false"},
      {tx("[1]"), jb("[1]"), "type mismatch: expected JSON or JSONB, got TEXT"},
      {jb("[1]"), in(1), "type mismatch: expected JSON or JSONB, got INTEGER"},
  };
  for (const Case& c : cases) EXPECT_EQ(contains(c.a, c.b), c.want) << show(c.a) << " @> " << show(c.b);
  // <@ is the same with the operands swapped.
  EXPECT_EQ(contains(jb("[1,2]"), jb("[2]")), "true");
}

TEST(JsonContains, KeyExistence) {
  auto has = [](const Value& d, const Value& k) { return show(jsonb_has_key(d, k, nullptr)); };
  auto any = [](const Value& d, const Value& k) { return show(jsonb_has_any_key(d, k, nullptr)); };
  auto all = [](const Value& d, const Value& k) { return show(jsonb_has_all_keys(d, k, nullptr)); };
  EXPECT_EQ(has(jb("\"a\""), tx("a")), "false");
  EXPECT_EQ(has(jb("[\"a\",1]"), tx("1")), "false");
  EXPECT_EQ(has(jb("[\"a\",1]"), tx("a")), "true");
  EXPECT_EQ(has(jb("{\"a\":null}"), tx("a")), "true");
  EXPECT_EQ(has(jb("{\"a\":1}"), tx("{a}")), "false");
  EXPECT_EQ(has(js("{\"a\":1}"), tx("a")), "true");
  EXPECT_EQ(has(js("[\"b\",\"a\"]"), tx("a")), "true");
  EXPECT_EQ(has(jb("{\"a\":1}"), in(5)), "type mismatch: expected TEXT key, got INTEGER");
  EXPECT_EQ(has(tx("{}"), tx("a")), "type mismatch: expected JSON or JSONB, got TEXT");
  EXPECT_EQ(any(jb("{\"a\":1}"), js("[\"b\",\"a\"]")), "true");
  EXPECT_EQ(any(jb("[\"a\"]"), tx("a")), "false");
  EXPECT_EQ(all(jb("{\"a\":1}"), js("[]")), "true");
  EXPECT_EQ(all(jb("5"), js("[]")), "true");
  EXPECT_EQ(all(jb("5"), tx("a")), "false");
  EXPECT_EQ(all(jb("{\"a\":1,\"b\":2}"), jb("[\"b\",\"a\"]")), "true");
  EXPECT_EQ(all(jb("{\"a\":1}"), jb("[\"b\",\"a\"]")), "false");
  EXPECT_EQ(any(jb("{\"[\\\"b\\\",\\\"a\\\"]\":1}"), tx("[\"b\",\"a\"]")), "true");
  EXPECT_EQ(any(jb("{\"a\":1}"), js("[\"a\", 1]")), "invalid value: array elements must be strings");
  EXPECT_EQ(any(jb("{\"a\":1}"), js("{\"a\":1}")), "invalid value: expected JSON text array");
  EXPECT_EQ(any(jb("{\"a\":1}"), Value::array({tx("a")})), "type mismatch: expected TEXT array or JSON array, got ARRAY");
  EXPECT_EQ(any(jb("5"), js("[1]")), "invalid value: array elements must be strings");
}

TEST(JsonContains, PathTextOperand) {
  EXPECT_EQ(json_path_arg_text(tx("$.a")).value(), "$.a");
  EXPECT_EQ(json_path_arg_text(js("\"$.a\"")).value(), "\"$.a\"");
  EXPECT_EQ(show(json_path_arg_text(jb("1"))), "type mismatch: expected TEXT path, got JSONB");
}

TEST(JsonEdit, Concatenation) {
  struct Case {
    Value a, b;
    const char* want;
  } cases[] = {
      {jb("[1,2]"), jb("[3]"), "jsonb:[1,2,3]"},
      {jb("[1]"), jb("{\"a\":1}"), "jsonb:[1,{\"a\":1}]"},
      {jb("{\"a\":1}"), jb("[2]"), "jsonb:[{\"a\":1},2]"},
      {jb("1"), jb("2"), "jsonb:[1,2]"},
      {jb("{\"a\":1}"), jb("1"), "jsonb:[{\"a\":1},1]"},
      {jb("\"x\""), jb("{\"a\":1}"), "jsonb:[\"x\",{\"a\":1}]"},
      {jb("{\"a\":1,\"b\":2}"), jb("{\"b\":3,\"c\":4}"), "jsonb:{\"a\":1,\"b\":3,\"c\":4}"},
      {jb("{}"), jb("{}"), "jsonb:{}"},
      {jb("[]"), jb("[]"), "jsonb:[]"},
      {js("[1]"), jb("[2]"), "jsonb:[1,2]"},
      {js("[1, 2.50]"), js("{ }"), "json:[1,2.50,{}]"},
      {tx("[1]"), jb("[2]"), "type mismatch: expected JSON or JSONB, got TEXT"},
      {jb("[2]"), tx("[1]"), "type mismatch: expected JSON or JSONB, got TEXT"},
  };
  for (const Case& c : cases) EXPECT_EQ(concat(c.a, c.b), c.want) << show(c.a) << " || " << show(c.b);
}

TEST(JsonEdit, SubtractAndDeletePath) {
  struct Case {
    Value a, b;
    const char* want;
  } subtract_cases[] = {
      {jb("{\"a\":1,\"b\":2}"), tx("a"), "jsonb:{\"b\":2}"},
      {jb("{\"a\":1,\"b\":2}"), tx("z"), "jsonb:{\"a\":1,\"b\":2}"},
      {jb("[\"a\",\"b\",\"a\"]"), tx("a"), "jsonb:[\"b\"]"},
      {jb("[1,\"1\"]"), tx("1"), "jsonb:[1]"},
      {jb("[1,2,3]"), in(1), "jsonb:[1,3]"},
      {jb("[1,2,3]"), in(-1), "jsonb:[1,2]"},
      {jb("[1,2,3]"), in(3), "jsonb:[1,2,3]"},
      {jb("[1,2,3]"), in(-4), "jsonb:[1,2,3]"},
      {jb("{\"a\":1}"), in(1), "jsonb:{\"a\":1}"},
      {jb("5"), tx("a"), "jsonb:5"},
      {jb("{\"a\":1}"), tx("{a}"), "jsonb:{\"a\":1}"},
      {js("{\"a\" : 1}"), tx("b"), "json:{\"a\":1}"},
      {tx("[1]"), in(0), "type mismatch: expected JSON or JSONB, got TEXT"},
  };
  for (const Case& c : subtract_cases) EXPECT_EQ(minus(c.a, c.b), c.want) << show(c.a) << " - " << show(c.b);

  Case delete_cases[] = {
      {jb("{\"a\":[1,2]}"), tx("{a,0}"), "jsonb:{\"a\":[2]}"},
      {jb("[1,2,3]"), tx("{1}"), "jsonb:[1,3]"},
      {jb("[1,2,3]"), tx("{-1}"), "jsonb:[1,2]"},
      {jb("[1,2,3]"), js("[\"1\"]"), "jsonb:[1,2,3]"},
      {jb("{\"a\":1}"), tx("{}"), "jsonb:{\"a\":1}"},
      {jb("{\"a\":1}"), tx("{b,c}"), "jsonb:{\"a\":1}"},
      {js("{\"a\": {\"b\": 1, \"c\": 2}}"), tx("{a,b}"), "json:{\"a\":{\"c\":2}}"},
      {tx("[1]"), tx("{0}"), "type mismatch: expected JSON or JSONB, got TEXT"},
  };
  for (const Case& c : delete_cases) EXPECT_EQ(delete_path(c.a, c.b), c.want) << show(c.a) << " #- " << show(c.b);
}

TEST(JsonOperators, TrippedFlagInterruptsEveryOperator) {
  CancelFlag flag = CancelFlag::make();
  flag.cancel();
  Value doc = jb("{\"a\":[1,2]}");
  std::vector<Result<Value, SqlError>> results;
  results.push_back(json_get_op(doc, tx("a"), false, &flag));
  results.push_back(json_get_path_op(doc, tx("{a}"), true, &flag));
  results.push_back(json_contains_op(doc, doc, &flag));
  results.push_back(jsonb_has_key(doc, tx("a"), &flag));
  results.push_back(jsonb_has_any_key(doc, tx("a"), &flag));
  results.push_back(json_concat(doc, doc, &flag));
  results.push_back(json_subtract(doc, tx("a"), &flag));
  results.push_back(json_delete_path(doc, tx("{a}"), &flag));
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_interrupted());
  }
  // An untripped flag gives the same answers as none.
  CancelFlag idle = CancelFlag::make();
  EXPECT_EQ(show(json_concat(doc, jb("[3]"), &idle)), concat(doc, jb("[3]")));
  EXPECT_EQ(show(json_get_path_op(doc, tx("{a,1}"), true, &idle)), "text:2");
}

}  // namespace
}  // namespace dz::sql
