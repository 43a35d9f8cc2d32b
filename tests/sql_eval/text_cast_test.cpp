#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>

#include "base/cancel_flag.hpp"
#include "eval_harness.hpp"
#include "sql/eval/cast.hpp"

namespace dz::sql {
namespace {

using testing::Harness;

TEST(ValueText, RenderingsOfEveryKind) {
  Harness h;
  const uint8_t bytes[] = {0x0a, 0xff};
  h.set_columns({{"b", Collation::Binary}}, {Value::blob(bytes)});
  const testing::Case cases[] = {
      {"CAST(1e20 AS TEXT)", "text:100000000000000000000.0"},
      {"CAST(0.1 AS TEXT)", "text:0.1"},
      {"CAST(1e-7 AS TEXT)", "text:0.0000001"},
      {"CAST(-0.0 AS TEXT)", "text:-0.0"},
      {"CAST(3.0 AS TEXT)", "text:3.0"},
      {"CAST('[1.0, 2.5]' AS VECTOR(2))", "vector:[1,2.5]"},
      {"CAST(b AS TEXT)", "text:0AFF"},
      {"b", "blob:X'0AFF'"},
      {"CAST(TIME '00:00:00.000001' AS TEXT)", "text:00:00:00.000001"},
      {"CAST(DATE '0001-01-01 BC' AS TEXT)", "text:0001-01-01 BC"},
      {"TIMESTAMP '0044-03-15 12:00:00 BC'", "timestamp:0044-03-15 12:00:00 BC"},
      {"make_interval(1, 2, 1, 1, 1, 1, 1.5)", "interval:1 year 2 mons 8 days 01:01:01.500000"},
      {"CAST(NULL AS TEXT)", "null:NULL"},
      {"ARRAY['a\"b', NULL, 1]", "array:{\"a\\\"b\",NULL,1}"},
      {"CAST(ARRAY[1, 2] AS TEXT)", "text:{1,2}"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.run(c.sql), c.expected) << c.sql;
  EXPECT_EQ(value_display(Value::real(NAN)), "NaN");
  EXPECT_EQ(value_display(Value::real(1e300)).size(), 303u);
  EXPECT_EQ(value_display(Value::vector(std::vector<float>{1e30f, -0.5f, 16777217.0f})),
            "[1000000000000000000000000000000,-0.5,16777216]");
  EXPECT_EQ(value_display(Value::real(-INFINITY)), "-inf");
  EXPECT_EQ(value_display(Value::interval(0, 0, -1)), "-00:00:00.000001");
}

TEST(Casts, ConversionMatrix) {
  Harness h;
  const testing::Case cases[] = {
      {"CAST(' 42 ' AS INTEGER)", "integer:42"},
      {"CAST('4 2' AS INTEGER)", "error: invalid value: cannot cast '4 2' to INTEGER"},
      {"CAST('-0.5' AS INTEGER)", "integer:0"},
      {"CAST('12.9' AS INTEGER)", "integer:12"},
      {"CAST('1e3' AS INTEGER)", "integer:1000"},
      {"CAST('nan' AS INTEGER)", "integer:0"},
      {"CAST('9999999999999999999' AS INTEGER)", "integer:9223372036854775807"},
      {"CAST('-1e300' AS INTEGER)", "integer:-9223372036854775808"},
      {"CAST(1e300 AS INTEGER)", "integer:9223372036854775807"},
      {"CAST(-1e300 AS INTEGER)", "integer:-9223372036854775808"},
      {"CAST(2.5 AS BOOLEAN)", "error: invalid value: cannot cast REAL to BOOLEAN"},
      {"CAST(' YES ' AS BOOLEAN)", "boolean:TRUE"},
      {"CAST('t' AS BOOLEAN)", "error: invalid value: cannot cast 't' to BOOLEAN"},
      {"CAST(DATE '2024-01-01' AS INTEGER)", "error: invalid value: cannot cast DATE to INTEGER"},
      {"CAST(86400000000 AS TIME)", "time:24:00:00"},
      {"CAST(86400000001 AS TIME)", "error: invalid value: cannot cast INTEGER to TIME"},
      {"CAST(-1 AS TIME)", "error: invalid value: cannot cast INTEGER to TIME"},
      {"CAST('xyz' AS DATE)", "error: invalid value: cannot cast 'xyz' to DATE"},
      {"CAST('2024-02-30' AS DATE)", "error: invalid value: cannot cast '2024-02-30' to DATE"},
      {"CAST('[1, 2,,3]' AS VECTOR(3))", "vector:[1,2,3]"},
      {"CAST('1,2,3' AS VECTOR(3))", "vector:[1,2,3]"},
      {"CAST('[1,2' AS VECTOR(2))", "error: invalid value: invalid vector element: '[1'"},
      {"CAST('[1,2]' AS VECTOR(3))", "error: invalid value: vector literal has 2 elements, expected 3"},
      {"CAST('[' AS VECTOR(1))", "error: invalid value: invalid vector element: '['"},
      {"CAST(CAST('[1,2,3]' AS VECTOR(3)) AS VECTOR(4))",
       "error: invalid value: cannot cast VECTOR(3) to VECTOR(4) (dim mismatch)"},
      {"CAST(1 AS VECTOR(2))", "error: invalid value: cannot cast INTEGER to VECTOR(2)"},
      {"CAST('x:0' AS TSVECTOR)",
       "error: invalid value: invalid TSVECTOR text 'x:0': a position must lie between 1 and 16383"},
      {"CAST('a:1' || 'x' AS TSVECTOR)",
       "error: invalid value: invalid TSVECTOR text 'a:1x': white space must follow a lexeme's positions"},
      {"CAST(1 AS TSQUERY)", "error: invalid value: cannot cast INTEGER to TSQUERY"},
      {"CAST('abc' AS REAL)", "error: invalid value: cannot cast 'abc' to REAL"},
      {"CAST(' 1.5e1 ' AS REAL)", "real:15.0"},
      {"CAST('1e400' AS REAL)", "real:inf"},
      {"CAST(TRUE AS INTEGER)", "integer:1"},
      {"CAST('ab' AS BLOB)", "blob:X'6162'"},
      {"CAST('{\"b\":1,\"a\":2}' AS JSONB)", "jsonb:{\"a\":2,\"b\":1}"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.run(c.sql), c.expected) << c.sql;
}

TEST(Casts, CancelledFlagStopsEvenNull) {
  Harness h;
  const CancelFlag flag = CancelFlag::make();
  h.session.cancel = &flag;
  EXPECT_EQ(h.run("CAST('{\"a\":1}' AS JSONB)"), "jsonb:{\"a\":1}");
  flag.cancel();
  EXPECT_EQ(h.run("CAST(NULL AS TEXT)"), "error: storage error: the operation was cancelled");
}

// Text holding U+0000 may be JSON; only JSONB refuses it, and a cast says so
// as the JSONB literal does, with a flag to poll and without one.
TEST(Casts, JsonbRefusesNulWithTheLiteralsReason) {
  const testing::Case cases[] = {
      // A quoted text cast directly is a JSONB literal; these are texts.
      {"CAST('{\"a\":\"x\\u0000\"}' || '' AS JSONB)",
       "error: invalid value: unsupported Unicode escape sequence \\u0000"},
      {"CAST(CAST('[\"\\u0000\"]' AS JSON) AS JSONB)",
       "error: invalid value: unsupported Unicode escape sequence \\u0000"},
      {"CAST('{' || '' AS JSONB)", "error: invalid value: cannot cast TEXT to JSONB"},
      {"CAST(CAST('[1]' AS JSON) AS JSONB)", "jsonb:[1]"},
  };
  for (bool polled : {false, true}) {
    Harness h;
    const CancelFlag flag = CancelFlag::make();
    if (polled) h.session.cancel = &flag;
    for (const auto& c : cases) EXPECT_EQ(h.run(c.sql), c.expected) << c.sql << (polled ? " (polled)" : "");
  }
}

TEST(Casts, RandomDoublesRenderAndReadBackBitIdentical) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 100000; ++i) {
    double x;
    if (i % 3 == 0) {
      x = std::bit_cast<double>(rng());
    } else {
      x = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 200) - 100) * (rng() % 2 ? 1 : -1);
    }
    if (!std::isfinite(x)) continue;
    const Value v = Value::real(x);
    auto text = cast_value(v, DataType(ValueKind::Text));
    ASSERT_TRUE(text.has_value());
    ASSERT_EQ(text->as_text().find('e'), std::string_view::npos) << text->as_text();
    auto back = cast_value(*text, DataType(ValueKind::Real));
    ASSERT_TRUE(back.has_value()) << text->as_text();
    ASSERT_EQ(std::bit_cast<uint64_t>(back->as_real()), std::bit_cast<uint64_t>(x)) << text->as_text();
  }
}

}  // namespace
}  // namespace dz::sql
