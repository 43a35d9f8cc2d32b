#include <gtest/gtest.h>

#include "helpers.hpp"
#include "json/json_reader.hpp"
#include "sql/json/json_convert.hpp"
#include "sql/json/json_text.hpp"

namespace dz::sql {
namespace {

using testing::jb;
using testing::js;
using testing::show;

TEST(JsonText, ParseErrorsCarryTheReaderText) {
  CancelProbe none;
  EXPECT_EQ(show(parse_json_text("", none)), "invalid value: invalid JSON: EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(show(parse_json_text("[1,2]x", none)), "invalid value: invalid JSON: trailing characters at line 1 column 6");
  // The same text through the cancellable reader (several refills) fails alike.
  CancelFlag flag = CancelFlag::make();
  CancelProbe live(&flag);
  std::string big = "[" + std::string(20000, ' ') + "1,\n2";
  EXPECT_EQ(show(parse_json_text(big, live)), "invalid value: invalid JSON: EOF while parsing a list at line 2 column 1");
  auto ok = parse_json_text("[" + std::string(20000, ' ') + "1]", live);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->as_array().size(), 1u);
}

TEST(JsonText, TrippedFlagWinsOverTheParseResult) {
  CancelFlag flag = CancelFlag::make();
  flag.cancel();
  CancelProbe probe(&flag);
  for (const char* text : {"[1]", "not json"}) {
    auto r = parse_json_text(text, probe);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_interrupted()) << text;
  }
  auto rendered = render_json_text(json::JsonValue::from_i64(1), false, probe);
  ASSERT_FALSE(rendered);
  EXPECT_TRUE(rendered.error().is_interrupted());
  auto copied = json_bytes_to_string(std::string_view("abc"), &flag);
  ASSERT_FALSE(copied);
  EXPECT_TRUE(copied.error().is_interrupted());
}

TEST(JsonText, NulIsRefusedOnlyOnTheWayToJsonb) {
  CancelProbe none;
  auto doc = parse_json_text("{\"a\":\"x\\u0000y\"}", none);
  ASSERT_TRUE(doc);
  EXPECT_EQ(show(json_check_no_nul_uncancellable(*doc)), "invalid value: unsupported Unicode escape sequence \\u0000");
  auto key_doc = parse_json_text("{\"\\u0000\":1}", none);
  EXPECT_EQ(show(json_check_no_nul(*key_doc, none)), "invalid value: unsupported Unicode escape sequence \\u0000");
  EXPECT_EQ(show(parse_jsonb_literal("[\"\\u0000\"]")), "invalid value: unsupported Unicode escape sequence \\u0000");
  // JSON values and built documents may hold it.
  EXPECT_TRUE(parse_json_literal("[\"\\u0000\"]"));
  EXPECT_EQ(show(json_to_value_uncancellable(std::move(*doc), ValueKind::Jsonb)), "jsonb:{\"a\":\"x\\u0000y\"}");
}

TEST(JsonText, CancellableCopyChecksUtf8) {
  CancelFlag flag = CancelFlag::make();
  EXPECT_EQ(show(json_bytes_to_string(std::string_view("ab\xff"), &flag)),
            "invalid value: JSON string was not UTF-8: invalid utf-8 sequence starting at byte 2");
  EXPECT_EQ(json_bytes_to_string(std::string_view("\xc3\xa9"), &flag).value(), "\xc3\xa9");
}

TEST(JsonText, RenderingCompactPrettyAndWithAFlag) {
  CancelProbe none;
  auto doc = json::json_from_str("{\"b\":{},\"a\":[1,2]}").value();
  EXPECT_EQ(render_json_text(doc, false, none).value(), "{\"a\":[1,2],\"b\":{}}");
  EXPECT_EQ(render_json_text(doc, true, none).value(), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}");
  CancelFlag flag = CancelFlag::make();
  CancelProbe live(&flag);
  EXPECT_EQ(render_json_text(doc, true, live).value(), render_json_text(doc, true, none).value());
  // Long output passes the cancellable writer in several chunks unchanged.
  json::JsonValue long_text = json::JsonValue::array({json::JsonValue::string(std::string(20000, 'x') + "\n")});
  EXPECT_EQ(render_json_text(long_text, false, live).value(), "[\"" + std::string(20000, 'x') + "\\n\"]");
  CancelProbe live2(&flag);
  auto reparsed = parse_json_text(render_json_text(long_text, false, none).value(), live2);
  ASSERT_TRUE(reparsed);
  EXPECT_EQ(*reparsed, long_text);
  json::JsonValue deep = json::JsonValue::array();
  for (int i = 1; i < 128; ++i) deep = json::JsonValue::array({std::move(deep)});
  EXPECT_EQ(show(render_json_text(deep, false, live)), "invalid value: recursion limit exceeded");
  std::string out;
  EXPECT_EQ(show(write_json_compact_sql(deep, out)), "invalid value: recursion limit exceeded");
}

TEST(JsonConvert, ValueToJsonTakesOnlyJsonKinds) {
  CancelProbe none;
  EXPECT_EQ(show(value_to_json(Value::integer(1), none)), "type mismatch: expected JSON or JSONB, got INTEGER");
  EXPECT_EQ(show(value_to_json(Value::null(), none)), "type mismatch: expected JSON or JSONB, got NULL");
  auto doc = value_to_json(js("{\"b\":1, \"a\":2}"), none);
  ASSERT_TRUE(doc);
  EXPECT_EQ(show(json_to_value(std::move(*doc), ValueKind::Json, none)), "json:{\"a\":2,\"b\":1}");
  std::vector<uint8_t> trailing = testing::hex_bytes("00 00");
  EXPECT_EQ(show(value_to_json(Value::jsonb(trailing), none)), "invalid value: trailing bytes in JSONB");
  EXPECT_EQ(show(json_to_value(json::JsonValue::null(), ValueKind::Text, none)),
            "invalid value: cannot serialize JSON to TEXT");
  CancelFlag flag = CancelFlag::make();
  CancelProbe live(&flag);
  EXPECT_EQ(show(json_to_value(json::JsonValue::null(), ValueKind::Integer, live)),
            "invalid value: cannot serialize JSON to INTEGER");
}

TEST(JsonConvert, JsonbLiterals) {
  EXPECT_EQ(testing::to_hex(jb("1.0").as_bytes()), "40 00 00 00 00 00 00 F0 3F");
  EXPECT_EQ(testing::to_hex(jb("-0").as_bytes()), "30 00 00 00 00 00 00 00 00");
  EXPECT_EQ(show(parse_jsonb_literal("")), "invalid value: invalid JSON: EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(show(parse_jsonb_literal("1e999")), "invalid value: unsupported number: 1e+999");
  EXPECT_EQ(show(jb("{\"b\":1.50,\"a\":\"x\"}")), "jsonb:{\"a\":\"x\",\"b\":1.5}");
  EXPECT_EQ(show(parse_json_literal("[1 2]")), "invalid value: invalid JSON: expected `,` or `]` at line 1 column 4");
  EXPECT_EQ(show(parse_json_literal("{\"b\": 1}")), "json:{\"b\": 1}");  // kept as written
}

TEST(JsonConvert, RemovalHelpers) {
  json::JsonArray items = {json::JsonValue::from_i64(1), json::JsonValue::from_i64(2), json::JsonValue::from_i64(3)};
  EXPECT_EQ(json_array_remove(items, 0).number_text(), "1");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].number_text(), "2");
  EXPECT_EQ(items[1].number_text(), "3");
  json::JsonObject obj;
  obj.set("a", json::JsonValue::from_i64(1));
  obj.set("b", json::JsonValue::from_i64(2));
  EXPECT_EQ(json_object_remove(obj, "a")->number_text(), "1");
  EXPECT_FALSE(json_object_remove(obj, "a"));
  EXPECT_EQ(obj.size(), 1u);
}

}  // namespace
}  // namespace dz::sql
