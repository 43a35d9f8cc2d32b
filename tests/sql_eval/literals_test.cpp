#include <gtest/gtest.h>

#include <cstdio>

#include <date/date.h>

#include "datetime/format.hpp"
#include "eval_harness.hpp"
#include "sql/datetime/literals.hpp"
#include "sql/datetime/zones.hpp"

namespace dz::sql {
namespace {

std::string err(const SqlError& e) { return e.display(); }

TEST(TimeLiteral, FormsRoundingAndRefusals) {
  EXPECT_EQ(*parse_time_literal("  12:30  "), 45'000'000'000);
  EXPECT_EQ(*parse_time_literal("12:30:15.1234564"), 45'015'123'456);
  EXPECT_EQ(*parse_time_literal("12:30:15.1234565"), 45'015'123'456);
  EXPECT_EQ(*parse_time_literal("12:30:15.1234575"), 45'015'123'458);
  EXPECT_EQ(*parse_time_literal("24:00:00"), 86'400'000'000);
  EXPECT_EQ(*parse_time_literal("24:00:00.000000"), 86'400'000'000);
  EXPECT_EQ(*parse_time_literal("23:59:59.9999996"), 86'400'000'000);
  for (const char* bad : {"24:00", "24:00:00.0", "12:60", "x", ""}) {
    auto r = parse_time_literal(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().is(SqlError::Kind::InvalidTimeLiteral)) << bad;
    EXPECT_TRUE(err(r.error()).starts_with("invalid TIME literal: ")) << err(r.error());
  }
}

TEST(DateLiteral, FormsAndErrors) {
  EXPECT_EQ(*parse_date_literal("1970-01-01"), 0);
  EXPECT_EQ(*parse_date_literal("0001-01-01 BC"), -719528);
  EXPECT_EQ(*parse_date_literal("InFiNiTy"), INT32_MAX);
  EXPECT_EQ(*parse_date_literal("-infinity"), INT32_MIN);
  EXPECT_FALSE(parse_date_literal("2024-02-30").has_value());
  EXPECT_FALSE(parse_date_literal("2024-01-01 Bc").has_value());
  EXPECT_EQ(err(parse_date_literal("0000-01-01").error()),
            "invalid DATE literal: year 0 is not supported; use '0001-01-01 BC' for 1 BC");
  EXPECT_TRUE(err(parse_date_literal("").error()).starts_with("invalid DATE literal: : "));
}

TEST(TimestampLiteral, OffsetsZonesAndErrors) {
  const int64_t base = *parse_timestamp_literal("2024-01-15 08:30:00");
  EXPECT_EQ(*parse_timestamp_literal("2024-01-15T10:30:00+02:00"), base);
  EXPECT_EQ(*parse_timestamp_literal("2024-01-15 10:30:00 America/New_York"),
            *parse_timestamp_literal("2024-01-15 15:30:00"));
  EXPECT_EQ(*parse_timestamp_literal("2024-01-15T10:30:00+02:00[America/New_York]"), base);
  EXPECT_EQ(*parse_timestamp_literal("2024-03-10T08:30:00-04:00[America/New_York]"),
            *parse_timestamp_literal("2024-03-10 12:30:00"));
  // A wall time in the spring gap moves forward by the gap.
  EXPECT_EQ(*parse_timestamp_literal("2024-03-10 02:30:00 America/New_York"),
            *parse_timestamp_literal("2024-03-10 07:30:00"));
  // A wall time in the autumn fold takes the earlier instant.
  EXPECT_EQ(*parse_timestamp_literal("2024-11-03 01:30:00 America/New_York"),
            *parse_timestamp_literal("2024-11-03 05:30:00"));
  EXPECT_EQ(err(parse_timestamp_literal("2024-01-15 10:30:00 Mars/Base").error()),
            "invalid TIMESTAMP literal: 2024-01-15 10:30:00 Mars/Base: unrecognized timestamp format");
  EXPECT_EQ(err(parse_timestamp_literal("   ").error()), "invalid TIMESTAMP literal: : unrecognized timestamp format");
  EXPECT_EQ(err(parse_timestamp_literal("0001-01-01T00:30:00+01:00").error()),
            "invalid TIMESTAMP literal: year 0 is not supported; use 'YYYY-MM-DD HH:MM:SS BC' for 1 BC");
  EXPECT_TRUE(parse_timestamp_literal("0001-01-01 00:30:00").has_value());
  EXPECT_EQ(*parse_timestamp_literal("2024-06-01 BC"), *parse_timestamp_literal("2024-06-01") -
                                                           (*parse_date_literal("2024-06-01") -
                                                            *parse_date_literal("2024-06-01 BC")) *
                                                               86'400'000'000LL);
  EXPECT_EQ(*parse_timestamp_literal("1970-01-01 00:00:00.5"), 500'000);
}

// An offset field is two digits; longer digit runs are refused before they
// could overflow (a sanitizer build aborts on the overflow itself).
TEST(TimestampLiteral, LongOffsetDigitRunsAreRefused) {
  const char* offsets[] = {"-9223372036854775808", "+99999999999999999999", "+05:9223372036854775808",
                           "+05:30:99999999999999999999", "-123", "+05:305"};
  testing::Harness h;
  for (const char* offset : offsets) {
    const std::string text = std::string("2024-01-01 00:00") + offset;
    const std::string want = "invalid TIMESTAMP literal: " + text + ": unrecognized timestamp format";
    auto r = parse_timestamp_literal(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(err(r.error()), want);
    EXPECT_EQ(h.run("TIMESTAMP '" + text + "'"), "parse error: " + want);
    EXPECT_EQ(h.run("CAST('" + text + "' AS TIMESTAMP)"),
              "error: invalid value: cannot cast '" + text + "' to TIMESTAMP");
  }
}

TEST(IntervalLiteral, VerboseAndIso) {
  auto iv = [](const char* t) { return *parse_interval_literal(t); };
  EXPECT_EQ(iv("1 year 2 mons 3 days 04:05:06.789"), (Interval{14, 3, 14'706'789'000}));
  EXPECT_EQ(iv("@ 1 day ago"), (Interval{0, -1, 0}));
  EXPECT_EQ(iv("-1 day"), (Interval{0, -1, 0}));
  EXPECT_EQ(iv("1 DAY"), iv("1 day"));
  EXPECT_EQ(iv("1 day, 2 hours"), iv("1 day 2 hours"));
  EXPECT_EQ(iv("1.5 years"), (Interval{18, 0, 0}));
  EXPECT_EQ(iv("1.5 weeks"), (Interval{0, 10, 43'200'000'000}));
  EXPECT_EQ(iv("0.5 months"), (Interval{0, 15, 0}));
  EXPECT_EQ(iv("P1Y2M3DT4H5M6S"), (Interval{14, 3, 14'706'000'000}));
  EXPECT_EQ(iv("-P1D"), (Interval{0, -1, 0}));
  EXPECT_EQ(iv("P"), (Interval{0, 0, 0}));
  EXPECT_EQ(iv("01:02"), (Interval{0, 0, 3'720'000'000}));
  EXPECT_EQ(iv("-01:02:03"), (Interval{0, 0, -3'723'000'000}));
  EXPECT_EQ(iv("1:2:60"), (Interval{0, 0, 3'780'000'000}));
  const std::pair<const char*, const char*> errors[] = {
      {"PT1D", "unknown unit 'D' (in_time=true)"},
      {"P1H", "unknown unit 'H' (in_time=false)"},
      {"PD", "expected number before 'D'"},
      {"P1", "trailing number without unit: 1"},
      {"p1d", "invalid number: p1d"},
      {"1:60", "field value out of range: 1:60"},
      {"5", "missing unit after '5'"},
      {"5 fortnights", "unknown unit: fortnights"},
      {"1day", "invalid number: 1day"},
      {"2147483648 days", "field value out of range: 2147483648 days"},
      {"200000000 years", "field value out of range: 200000000 years"},
      {"", "empty interval"},
  };
  for (const auto& [text, msg] : errors) {
    auto r = parse_interval_literal(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(err(r.error()), std::string("invalid INTERVAL literal: ") + msg) << text;
  }
}

TEST(TimeZones, ParsingAndRange) {
  EXPECT_EQ(parse_time_zone(" Europe/Berlin ")->name(), "Europe/Berlin");
  EXPECT_EQ(parse_time_zone("z")->offset_at(0), 0);
  EXPECT_EQ(parse_time_zone("utc")->offset_at(0), 0);
  for (const char* t : {"+05:30", "+0530", "+5:30"}) EXPECT_EQ(parse_time_zone(t)->offset_at(0), 19800) << t;
  EXPECT_EQ(parse_time_zone("-00")->offset_at(0), 0);
  EXPECT_EQ(parse_time_zone("+15:59:59")->offset_at(0), 57599);
  EXPECT_EQ(err(parse_time_zone("+16:00").error()),
            "invalid timezone: +16:00: invalid timezone: UTC offset +16:00 is outside PostgreSQL's "
            "-15:59:59..+15:59:59 range");
  EXPECT_TRUE(err(parse_time_zone("-16").error()).find("outside PostgreSQL") != std::string::npos);
  EXPECT_EQ(err(parse_time_zone("+24:00").error()),
            "invalid timezone: +24:00: not a recognized IANA name or ISO-8601 offset");
  EXPECT_EQ(err(parse_time_zone("UTC+5").error()),
            "invalid timezone: UTC+5: ambiguous POSIX form; use ISO-8601 offset like '+05:00' or a named zone");
  EXPECT_TRUE(parse_time_zone("gmt-3").error().display().find("ambiguous POSIX") != std::string::npos);
  EXPECT_TRUE(parse_time_zone("Etc/GMT+5").has_value());
  EXPECT_FALSE(parse_time_zone("+5").has_value());
  EXPECT_FALSE(parse_time_zone("+053").has_value());
}

TEST(ZonedFunctions, AtTimezoneAndDateTrunc) {
  testing::Harness h;
  const testing::Case cases[] = {
      {"AT_TIMEZONE(TIMESTAMP '2024-07-01 12:00:00', 'Europe/Paris')", "text:2024-07-01 14:00:00+02:00"},
      {"AT_TIMEZONE(TIMESTAMP '2024-07-01 12:00:00.25', 'Asia/Kolkata')", "text:2024-07-01 17:30:00.250000+05:30"},
      {"AT_TIMEZONE(TIMESTAMP '2024-07-01 12:00:00', '+16:00')",
       "error: invalid timezone: +16:00: invalid timezone: UTC offset +16:00 is outside PostgreSQL's "
       "-15:59:59..+15:59:59 range"},
      {"AT_TIMEZONE(TIMESTAMP '2024-07-01 12:00:00', 'utc+5')",
       "error: invalid timezone: 'utc+5' is ambiguous \xE2\x80\x94 use ISO-8601 offset like '+05:00' or named zone "
       "like 'Etc/GMT-5'"},
      {"AT_TIMEZONE(TIMESTAMP '2024-07-01 12:00:00', 5)", "error: type mismatch: expected TEXT time zone, got INTEGER"},
      {"AT_TIMEZONE(TIMESTAMP 'infinity', 'UTC')", "text:infinity"},
      {"DATE_TRUNC('day', TIMESTAMP '2024-03-10 12:00:00', 'America/New_York')", "timestamp:2024-03-10 05:00:00"},
      {"DATE_TRUNC('hour', TIMESTAMP '2024-03-10 12:34:00', 'Asia/Kolkata')", "timestamp:2024-03-10 12:30:00"},
      {"DATE_TRUNC('day', TIMESTAMP '2024-03-10 12:00:00', 'UTC')", "timestamp:2024-03-10 00:00:00"},
      {"DATE_TRUNC('day', TIMESTAMP '2024-03-10 12:00:00', NULL)", "timestamp:2024-03-10 00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.run(c.sql), c.expected) << c.sql;
}

// Every day of years -9999..9999: the date library's calendar gives the
// expected text, which must read back to the library's day number and be
// what the renderer prints.
TEST(DateLiteral, EveryDayRoundTripsAndMatchesTheDateLibrary) {
  const auto first = date::sys_days(date::year{-9999} / 1 / 1).time_since_epoch().count();
  const auto last = date::sys_days(date::year{9999} / 12 / 31).time_since_epoch().count();
  char buf[32];
  for (auto d = first; d <= last; ++d) {
    const date::year_month_day ymd{date::sys_days{date::days{d}}};
    const int y = static_cast<int>(ymd.year());
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u%s", y > 0 ? y : 1 - y, static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), y > 0 ? "" : " BC");
    auto back = parse_date_literal(buf);
    ASSERT_TRUE(back.has_value()) << buf;
    ASSERT_EQ(*back, d) << buf;
    ASSERT_EQ(datetime::format_date(static_cast<int32_t>(d)), buf);
  }
  EXPECT_FALSE(parse_date_literal("10000-01-01").has_value());
  EXPECT_TRUE(parse_date_literal("10000-01-01 BC").has_value());
  EXPECT_FALSE(parse_date_literal("10001-01-01 BC").has_value());
}

}  // namespace
}  // namespace dz::sql
