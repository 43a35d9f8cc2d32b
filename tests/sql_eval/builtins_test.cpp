#include <gtest/gtest.h>

#include "eval_harness.hpp"
#include "sql/datetime/zones.hpp"

namespace dz::sql {
namespace {

using testing::Harness;

TEST(Builtins, DispatchCountsAndNullRules) {
  Harness h;
  const testing::Case cases[] = {
      {"abs(1, 2)", "error: invalid value: ABS requires 1 argument(s), got 2"},
      {"now(1)", "error: invalid value: NOW requires 0 argument(s), got 1"},
      {"CLOCK_TIMESTAMP(1)", "error: invalid value: CLOCK_TIMESTAMP requires 0 argument(s), got 1"},
      {"GREATEST()", "error: invalid value: GREATEST requires at least 1 argument(s), got 0"},
      {"MAX(1)", "error: invalid value: MAX requires at least 2 argument(s), got 1"},
      {"foo(1)", "error: unsupported: scalar function: FOO"},
      {"ABS(1/0)", "error: division by zero"},
      {"RANDOM(1)", "error: invalid value: RANDOM requires 0 argument(s), got 1"},
      {"MAKE_INTERVAL(1,2,3,4,5,6,7,8)", "error: invalid value: MAKE_INTERVAL accepts at most 7 arguments"},
      {"ROUND()", "error: invalid value: ROUND requires 1 or 2 arguments"},
      {"STRFTIME('%Y')", "error: invalid value: STRFTIME requires format + value"},
      {"TYPEOF(NULL)", "text:null"},
      {"TYPEOF(1.0)", "text:real"},
      {"CONCAT(NULL, 'a', NULL)", "text:a"},
      {"CONCAT()", "text:"},
      {"MIN(1, NULL)", "null:NULL"},
      {"GREATEST(NULL, 2, NULL, 1)", "integer:2"},
      {"LEAST(NULL, NULL)", "null:NULL"},
      {"GREATEST(1, 'a')", "text:a"},
      {"LEAST(2, 2.0)", "integer:2"},
      {"MIN(1, 1.0)", "real:1.0"},
      {"MAX(1, 1.0)", "integer:1"},
      {"TO_TSVECTOR(1)", "error: type mismatch: expected TEXT, got INTEGER"},
      {"TO_TSVECTOR('english', NULL)", "null:NULL"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.run(c.sql), c.expected) << c.sql;
  Expr trim = expr::Function{"TRIM", {}, false, std::nullopt};
  EXPECT_EQ(testing::describe(h.eval(trim)), "error: invalid value: TRIM requires 1 or 2 arguments");
  // A name that is not upper case is not a built-in.
  Expr call = expr::Function{"abs", {Expr(expr::Literal{Value::integer(1)})}, false, std::nullopt};
  EXPECT_EQ(testing::describe(h.eval(call)), "error: unsupported: scalar function: abs");
}

TEST(Builtins, NumericAndString) {
  Harness h;
  const uint8_t bytes[] = {1, 2, 3, 4};
  h.set_columns({{"b3", Collation::Binary}, {"b4", Collation::Binary}},
                {Value::blob(std::span(bytes, 3)), Value::blob(bytes)});
  const testing::Case cases[] = {
      {"ABS(-9223372036854775807 - 1)", "error: integer overflow"},
      {"ABS(-0.0)", "real:0.0"},
      {"ABS('x')", "error: type mismatch: expected numeric, got TEXT"},
      {"CEIL(2.1)", "integer:3"},
      {"FLOOR(-2.1)", "integer:-3"},
      {"CEIL(1e300)", "integer:9223372036854775807"},
      {"FLOOR(CAST('nan' AS REAL))", "integer:0"},
      {"SIGN(-5)", "integer:-1"},
      {"ROUND(2.5)", "real:3.0"},
      {"ROUND(-2.5)", "real:-3.0"},
      {"ROUND(1.2345, 2)", "real:1.23"},
      {"ROUND(1234, -2)", "real:1200.0"},
      {"ROUND(5)", "real:5.0"},
      {"ROUND(1.5, 400)", "real:1.5"},
      {"ROUND(1.2345, 4294967298)", "real:1.2345"},
      {"ROUND(123.0, -400)", "real:0.0"},
      {"ROUND(1.5, 'x')", "error: type mismatch: expected INTEGER, got TEXT"},
      {"SQRT(-1)", "null:NULL"},
      {"SQRT(4)", "real:2.0"},
      {"LENGTH(b3)", "integer:3"},
      {"HEX(b3)", "text:010203"},
      {"SUBSTR(b4, 2, 2)", "blob:X'0203'"},
      {"b3 || 'x'", "text:X'010203'x"},
      {"UPPER('straße')", "text:STRAßE"},
      {"UPPER(12)", "text:12"},
      {"LOWER('É')", "text:É"},
      {"LENGTH('héllo')", "integer:5"},
      {"HEX('a')", "text:61"},
      {"TRIM('  x  ')", "text:x"},
      {"TRIM('\tx ')", "text:\tx"},
      {"TRIM('xxaxx', 'x')", "text:a"},
      {"LTRIM('xxaxx', 'x')", "text:axx"},
      {"RTRIM('xxaxx', 'x')", "text:xxa"},
      {"RTRIM('abcabc', 'cb')", "text:abca"},
      {"REPLACE('abc', '', NULL)", "text:abc"},
      {"REPLACE('abc', 'b', NULL)", "null:NULL"},
      {"REPLACE('aaa', 'aa', 'b')", "text:ba"},
      {"INSTR('abc', 'z')", "integer:0"},
      {"INSTR('héllo', 'l')", "integer:3"},
      {"INSTR('abc', '')", "integer:1"},
      {"SUBSTR('hello', 2, 3)", "text:ell"},
      {"SUBSTR('hello', 0, 2)", "text:h"},
      {"SUBSTR('hello', -3)", "text:llo"},
      {"SUBSTR('hello', -7, 3)", "text:h"},
      {"SUBSTR('hello', 3, -2)", "text:he"},
      {"SUBSTR('hello', 10)", "text:"},
      {"SUBSTR('hello', '2')", "error: type mismatch: expected INTEGER, got TEXT"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.run(c.sql), c.expected) << c.sql;
  EXPECT_EQ(h.run("ROUND(1e300, 10)"), h.run("1e300"));
  for (int i = 0; i < 1000; ++i) EXPECT_NE(h.run("RANDOM()"), "integer:-9223372036854775808");
}

TEST(Builtins, DateTimeFunctions) {
  Harness h;
  const testing::Case cases[] = {
      {"TIMEDIFF(TIMESTAMP '2024-01-02 02:03:04.5', TIMESTAMP '2024-01-01 00:00:00')",
       "text:+0001-00-00 02:03:04.500000"},
      {"TIMEDIFF(TIMESTAMP '2024-01-01 00:00:00', TIMESTAMP '2024-01-02 02:03:04.5')",
       "text:-0001-00-00 02:03:04.500000"},
      {"TIMEDIFF(DATE '2024-01-01', DATE '2024-01-01')", "text:+0000-00-00 00:00:00.000000"},
      {"TIMEDIFF(TIMESTAMP '2024-01-01 00:00:00', TIMESTAMP '2024-01-01 12:00:00')",
       "text:-0000-00-00 12:00:00.000000"},
      {"TIMEDIFF(DATE '2000-01-01' + 10000, DATE '2000-01-01')", "text:+10000-00-00 00:00:00.000000"},
      {"STRFTIME('%J', DATE '2000-01-01')", "text:2451544.5"},
      {"STRFTIME('%s', TIMESTAMP '1969-12-31 23:59:59.5')", "text:0"},
      {"STRFTIME('%f', TIME '00:00:01.000042')", "text:000042"},
      {"STRFTIME('%Y-%m-%d %H:%M 100%', TIMESTAMP '2024-03-05 07:08:09')", "text:2024-03-05 07:08 100%"},
      {"STRFTIME('%Q', DATE '2000-01-01')", "error: invalid value: strftime: invalid format '%Q': unknown directive '%Q'"},
      {"STRFTIME(1, DATE '2000-01-01')", "error: type mismatch: expected TEXT format, got INTEGER"},
      {"JULIANDAY(TIMESTAMP '1970-01-01 00:00:00')", "real:2440587.5"},
      {"JULIANDAY(TIMESTAMP '2000-01-01 12:00:00')", "real:2451545.0"},
      {"JULIANDAY('x')", "error: type mismatch: expected TIMESTAMP or DATE, got TEXT"},
      {"JULIANDAY(TIMESTAMP 'infinity')", "error: invalid value: JULIANDAY is not defined for infinite timestamps"},
      {"UNIXEPOCH(TIMESTAMP '1969-12-31 23:59:59.5')", "integer:0"},
      {"UNIXEPOCH(TIMESTAMP '1969-12-31 23:59:59.5', 'subsec')", "real:-0.5"},
      {"UNIXEPOCH(TIMESTAMP '2024-01-01 00:00:00.5', 'SUBSECOND')", "real:1704067200.5"},
      {"UNIXEPOCH(TIMESTAMP '2024-01-01 00:00:00.5', NULL)", "integer:1704067200"},
      {"DATE(0)", "date:1970-01-01"},
      {"DATE(-1)", "date:1969-12-31"},
      {"DATE(TIMESTAMP '1969-12-31 23:59:59.999999')", "date:1969-12-31"},
      {"DATE(TIMESTAMP '-infinity')", "date:-infinity"},
      {"DATE(1.5)", "error: type mismatch: expected TIMESTAMP, DATE, TEXT, or INTEGER, got REAL"},
      {"DATETIME(86400)", "timestamp:1970-01-02 00:00:00"},
      {"DATETIME(DATE '2024-05-05')", "timestamp:2024-05-05 00:00:00"},
      {"TIME(TIMESTAMP '1969-12-31 23:00:00')", "time:23:00:00"},
      {"TIME(TIMESTAMP 'infinity')", "null:NULL"},
      {"TIME(1)", "error: type mismatch: expected TIMESTAMP, TIME, or TEXT, got INTEGER"},
      {"ISFINITE('x')", "boolean:TRUE"},
      {"ISFINITE(DATE 'infinity')", "boolean:FALSE"},
      {"AGE(DATE '2024-03-31', DATE '2024-02-29')", "interval:1 mon 2 days"},
      {"AGE(DATE '2024-02-29', DATE '2024-03-31')", "interval:-1 mon -2 days"},
      {"AGE(TIMESTAMP 'infinity', DATE '2024-01-01')", "error: invalid value: cannot subtract infinite timestamps"},
      {"AGE('x', DATE '2024-01-01')", "error: type mismatch: expected TIMESTAMP or DATE, got TEXT"},
      {"DATE_BIN(INTERVAL '15 minutes', TIMESTAMP '2020-02-11 15:44:17', TIMESTAMP '2001-01-01 00:00:00')",
       "timestamp:2020-02-11 15:30:00"},
      {"DATE_BIN(INTERVAL '15 minutes', TIMESTAMP '2000-12-31 23:59:00', TIMESTAMP '2001-01-01 00:00:00')",
       "timestamp:2000-12-31 23:45:00"},
      {"DATE_BIN(INTERVAL '1 month', TIMESTAMP '2020-02-11', TIMESTAMP '2001-01-01')",
       "error: unsupported: DATE_BIN stride cannot contain months or years"},
      {"DATE_BIN(INTERVAL '0 days', TIMESTAMP '2020-02-11', TIMESTAMP '2001-01-01')",
       "error: invalid value: DATE_BIN stride must be positive"},
      {"DATE_BIN(INTERVAL '1 day', TIMESTAMP 'infinity', TIMESTAMP '2001-01-01')", "timestamp:infinity"},
      {"DATE_BIN(INTERVAL '1 day', TIMESTAMP '2020-01-01', TIMESTAMP 'infinity')",
       "error: invalid value: DATE_BIN origin must be finite"},
      {"MAKE_INTERVAL()", "interval:00:00:00"},
      {"MAKE_INTERVAL(NULL, 1)", "interval:1 mon"},
      {"MAKE_INTERVAL(0, 0, 0, 1.9)", "interval:1 day"},
      {"MAKE_INTERVAL(0, 0, 0, 0, 1.5)", "interval:01:00:00"},
      {"MAKE_INTERVAL(0, 0, 0, 0, 0, 0, 0.0000025)", "interval:00:00:00.000002"},
      {"MAKE_INTERVAL(2147483647)", "error: invalid value: interval out of range"},
      {"MAKE_INTERVAL('1')", "error: type mismatch: expected numeric, got TEXT"},
      {"MAKE_DATE(2024, 1, 'x')", "error: type mismatch: expected INTEGER (MAKE_DATE day), got TEXT"},
      {"MAKE_DATE(-1, 1, 1)", "date:0001-01-01 BC"},
      {"MAKE_DATE(0, 1, 1)", "error: invalid DATE literal: make_date: date field value out of range: 0-1-1"},
      {"MAKE_DATE(2023, 2, 29)", "error: invalid DATE literal: make_date: date field value out of range: 2023-2-29"},
      {"MAKE_DATE(20000, 1, 1)", "date:20000-01-01"},
      {"MAKE_TIME(24, 0, 0)", "time:24:00:00"},
      {"MAKE_TIME(23, 59, 60.0)", "time:24:00:00"},
      {"MAKE_TIME(24, 0, 0.5)", "error: invalid TIME literal: make_time: time field value out of range: 24:0:0.5"},
      {"MAKE_TIMESTAMP(2023, 2, 30, 'x', 0, 0)",
       "error: invalid DATE literal: make_timestamp: date field value out of range: 2023-2-30"},
      {"MAKE_TIMESTAMP(2024, 2, 29, 13, 5, 1.25)", "timestamp:2024-02-29 13:05:01.250000"},
      {"JUSTIFY_INTERVAL(INTERVAL '1 month' - INTERVAL '1 microsecond')", "interval:29 days 23:59:59.999999"},
      {"JUSTIFY_DAYS(INTERVAL '35 days')", "interval:1 mon 5 days"},
      {"JUSTIFY_HOURS(INTERVAL '27 hours')", "interval:1 day 03:00:00"},
      {"JUSTIFY_DAYS(1)", "error: type mismatch: expected INTERVAL, got INTEGER"},
      {"CURRENT_TIMESTAMP(7)", "error: invalid value: CURRENT_TIMESTAMP precision 7 must be between 0 and 6"},
      {"CURRENT_TIMESTAMP(-1)", "error: invalid value: CURRENT_TIMESTAMP precision -1 must be between 0 and 6"},
      {"CURRENT_TIMESTAMP('3')", "error: type mismatch: expected INTEGER precision, got TEXT"},
      {"CURRENT_TIME(1, 2)", "error: invalid value: CURRENT_TIME requires zero or one argument, got 2"},
      {"DATE_TRUNC(1, TIMESTAMP '2024-01-01')", "error: type mismatch: expected TEXT unit name, got INTEGER"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.run(c.sql), c.expected) << c.sql;
}

TEST(Builtins, PrecisionRoundsTheStatementClock) {
  Harness h;
  const int64_t noon = 1'704'110'400'000'000;  // 2024-01-01 12:00:00 UTC
  set_statement_clock(noon + 500'000);
  EXPECT_EQ(h.run("CURRENT_TIMESTAMP(0)"), "timestamp:2024-01-01 12:00:01");
  set_statement_clock(noon + 499'999);
  EXPECT_EQ(h.run("CURRENT_TIMESTAMP(0)"), "timestamp:2024-01-01 12:00:00");
  EXPECT_EQ(h.run("NOW() = TRANSACTION_TIMESTAMP()"), "boolean:TRUE");
  EXPECT_EQ(h.run("AGE(DATE '2023-12-01')"), "interval:1 mon");
  set_statement_clock(std::nullopt);
}

}  // namespace
}  // namespace dz::sql
