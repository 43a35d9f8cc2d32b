#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/json_io.hpp"
#include "json/json_reader.hpp"
#include "json/json_writer.hpp"

namespace dz::json {
namespace {

JsonValue parse(std::string_view text) { return json_from_str(text).value(); }

TEST(JsonWriter, PrettyFormUsesTwoSpaceIndent) {
  EXPECT_EQ(render_json(parse("{\"b\":{},\"a\":[1,2]}"), JsonStyle::Pretty).value(),
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}");
  EXPECT_EQ(render_json(parse("[[],{\"x\":[null]}]"), JsonStyle::Pretty).value(),
            "[\n  [],\n  {\n    \"x\": [\n      null\n    ]\n  }\n]");
  EXPECT_EQ(render_json(parse(" \"s\" "), JsonStyle::Pretty).value(), "\"s\"");
  EXPECT_EQ(render_json(parse("1.50"), JsonStyle::Pretty).value(), "1.50");
}

TEST(JsonWriter, StringsEscapeOnlyQuotesBackslashAndControls) {
  std::string s("\"\\/\b\t\n\f\r\x01\x1f\x7f\xc3\xa9", 13);
  s.push_back('\0');
  EXPECT_EQ(render_json(JsonValue::string(s)).value(),
            "\"\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9\\u0000\"");
  std::string out;
  append_json_string(out, s);
  EXPECT_EQ(out, render_json(JsonValue::string(s)).value());
  EXPECT_EQ(render_json(parse("{\"\\u0001/\":\"\\u0001/\"}")).value(), "{\"\\u0001/\":\"\\u0001/\"}");
}

TEST(JsonWriter, CompactHasNoWhitespace) {
  EXPECT_EQ(render_json(parse(" [ 1 , { \"a\" : null , \"b\" : [ true , false ] } , [ ] , { } ] ")).value(),
            "[1,{\"a\":null,\"b\":[true,false]},[],{}]");
}

TEST(JsonWriter, RefusesNestingBeyondTheLimit) {
  auto nest = [](int levels) {
    JsonValue v = JsonValue::from_i64(1);
    for (int i = 0; i < levels; ++i) {
      if (i % 2) {
        v = JsonValue::array({std::move(v)});
      } else {
        JsonObject o;
        o.set("k", std::move(v));
        v = JsonValue::object(std::move(o));
      }
    }
    return v;
  };
  EXPECT_TRUE(render_json(nest(127), JsonStyle::Pretty));
  for (JsonStyle style : {JsonStyle::Compact, JsonStyle::Pretty}) {
    auto r = render_json(nest(128), style);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, JsonWriteErrorCode::RecursionLimitExceeded);
    EXPECT_EQ(r.error().display(), "recursion limit exceeded");
  }
  EXPECT_EQ(json_depth(nest(127)), 127);
  EXPECT_EQ(json_depth(nest(128)), 128);
  EXPECT_EQ(json_depth(nest(300)), 128);
  EXPECT_EQ(json_depth(JsonValue::from_i64(3)), 0);
}

TEST(JsonWriter, SinkSeesEveryPieceAndItsFailureStopsTheWrite) {
  class CountingSink final : public JsonByteSink {
   public:
    explicit CountingSink(int fail_at) : fail_at_(fail_at) {}
    Result<void, std::string> write(std::string_view bytes) override {
      if (writes_++ == fail_at_) return fail(std::string("sink full"));
      text_.append(bytes);
      return {};
    }
    int fail_at_;
    int writes_ = 0;
    std::string text_;
  };
  JsonValue v = parse("{\"a\":[1,\"x\\ny\"],\"b\":null}");
  CountingSink ok(-1);
  ASSERT_TRUE(write_json(v, ok, JsonStyle::Pretty));
  EXPECT_EQ(ok.text_, render_json(v, JsonStyle::Pretty).value());
  for (int n = 0; n < ok.writes_; ++n) {
    CountingSink bad(n);
    auto r = write_json(v, bad, JsonStyle::Pretty);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().code, JsonWriteErrorCode::Sink);
    EXPECT_EQ(r.error().display(), "sink full");
  }
}

TEST(JsonNumbers, RealTextIsShortestRoundTrip) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1.5, "1.5"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {0.25, "0.25"},
      {0.001, "0.001"},
      {0.00001, "0.00001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e16, "1e+16"},
      {0.00000015, "1.5e-7"},
      {0.000001, "1e-6"},
      {18446744073709551616.0, "1.8446744073709552e+19"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {123456789012345.6, "123456789012345.6"},
      {1234567890123456.7, "1234567890123456.8"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_json_real(c.v), c.text) << c.text;
  EXPECT_FALSE(JsonValue::from_double(std::nan("")));
  EXPECT_FALSE(JsonValue::from_double(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(JsonValue::from_double(2.0)->number_text(), "2.0");
  EXPECT_EQ(JsonValue::from_i64(std::numeric_limits<int64_t>::min()).number_text(), "-9223372036854775808");
  EXPECT_EQ(JsonValue::from_u64(std::numeric_limits<uint64_t>::max()).number_text(), "18446744073709551615");
}

TEST(JsonObject, SetFindEraseKeepKeyOrder) {
  JsonObject o;
  o.set("b", JsonValue::from_i64(1));
  o.set("a", JsonValue::from_i64(2));
  o.set("ab", JsonValue::from_i64(3));
  o.set("a", JsonValue::from_i64(4));
  EXPECT_EQ(render_json(JsonValue::object(o)).value(), "{\"a\":4,\"ab\":3,\"b\":1}");
  ASSERT_NE(o.find("ab"), nullptr);
  EXPECT_EQ(o.find("ab")->number_text(), "3");
  EXPECT_EQ(o.find("c"), nullptr);
  EXPECT_TRUE(o.erase("ab"));
  EXPECT_FALSE(o.erase("ab"));
  EXPECT_EQ(render_json(JsonValue::object(o)).value(), "{\"a\":4,\"b\":1}");
}

}  // namespace
}  // namespace dz::json
