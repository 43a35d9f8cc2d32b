#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "jsonpath/datetime/iso.hpp"
#include "jsonpath/datetime/pg.hpp"
#include "jsonpath/datetime/template.hpp"
#include "jsonpath/datetime/zone_abbreviations.hpp"

using namespace dz::jsonpath;
using dz::datetime::TzHandle;

namespace {

TEST(PathDatetime, DateRangesAndCalendar) {
  EXPECT_TRUE(parse_pg_date("-4713-11-24"));
  EXPECT_FALSE(parse_pg_date("-4713-11-23"));
  EXPECT_TRUE(parse_pg_date("5874897-12-31"));
  EXPECT_FALSE(parse_pg_date("5874898-01-01"));
  EXPECT_FALSE(parse_pg_date("2001-02-29"));
  EXPECT_TRUE(parse_pg_date("2000-02-29"));
  EXPECT_FALSE(parse_pg_date("1900-02-29"));
  EXPECT_FALSE(parse_pg_date("2024-1-05"));
  EXPECT_FALSE(parse_pg_date("2024-01-05-"));
  EXPECT_EQ(julian_day(2000, 1, 1), 2451545);
  EXPECT_EQ(julian_day(-4713, 11, 24), 0);
}

TEST(PathDatetime, TimestampAndTimeTexts) {
  EXPECT_TRUE(parse_pg_timestamp("2024-01-01 10:00:00"));
  EXPECT_TRUE(parse_pg_timestamp("2024-01-01T10:00:00.123456"));
  EXPECT_FALSE(parse_pg_timestamp("2024-01-01t10:00:00"));
  EXPECT_FALSE(parse_pg_timestamp("2024-01-01T10:00"));
  EXPECT_FALSE(parse_pg_timestamp("2024-01-01T24:00:00"));
  EXPECT_FALSE(parse_pg_timestamp("2024-01-01T10:00:00.1234567"));
  EXPECT_TRUE(parse_pg_timestamp_micros("294276-12-31T23:59:59.999999"));
  EXPECT_FALSE(parse_pg_timestamp_micros("294277-01-01T00:00:00"));
  EXPECT_TRUE(parse_pg_date("294277-01-01"));
  EXPECT_EQ(parse_time_of_day("24:00:00"), kNanosPerDay);
  EXPECT_EQ(parse_time_of_day("24:00:00.000"), kNanosPerDay);
  EXPECT_FALSE(parse_time_of_day("24:00:00."));
  EXPECT_FALSE(parse_time_of_day("24:00:01"));
  EXPECT_EQ(parse_time_of_day("00:00:01.5"), 1500000000);
}

TEST(PathDatetime, OffsetsSplitAndRender) {
  EXPECT_EQ(parse_offset_suffix("+25:59:59"), 93599);
  EXPECT_FALSE(parse_offset_suffix("+26:00:00"));
  EXPECT_FALSE(parse_offset_suffix("+05:60"));
  EXPECT_FALSE(parse_offset_suffix("+0530"));
  auto tz = split_offset_suffix("10:00:00-03:00");
  ASSERT_TRUE(tz);
  EXPECT_EQ(tz->first, "10:00:00");
  EXPECT_EQ(tz->second, -10800);
  auto ts = split_offset_suffix("2024-01-01T10:00:00+05:30");
  ASSERT_TRUE(ts);
  EXPECT_EQ(ts->first, "2024-01-01T10:00:00");
  EXPECT_FALSE(split_offset_suffix("-10:00"));
  EXPECT_EQ(render_offset(0), "+00:00");
  EXPECT_EQ(render_offset(-12600), "-03:30");
  EXPECT_EQ(render_offset(1172), "+00:19:32");
  EXPECT_EQ(render_pg_date(PgDate{5, 1, 1}), "0005-01-01");
  EXPECT_EQ(render_pg_date(PgDate{-43, 3, 15}), "-0043-03-15");
  EXPECT_EQ(render_pg_date(PgDate{12345, 6, 7}), "12345-06-07");
  EXPECT_EQ(render_time_micros(0), "00:00:00");
  EXPECT_EQ(render_time_micros(1500000), "00:00:01.5");
  EXPECT_EQ(render_time_micros(45), "00:00:00.000045");
}

TEST(PathDatetime, ZonePlacement) {
  const TzHandle berlin = *TzHandle::named("Europe/Berlin");
  // 02:30 in the spring gap takes the offset before: 01:30 UTC.
  auto gap = timestamp_text_to_utc_micros("2024-03-31T02:30:00", berlin);
  auto expected = timestamp_text_at_offset_to_utc("2024-03-31T01:30:00", 0);
  ASSERT_TRUE(gap && expected);
  EXPECT_EQ(*gap, *expected);
  // A year past 9000 resolves at the same point of the 400-year cycle.
  EXPECT_EQ(local_offset_in_zone(berlin, *parse_pg_timestamp("12024-07-01T12:00:00")), 7200);
  EXPECT_EQ(zone_offset_suffix(berlin, {2024, 1, 15}, "2024-07-01"), "+02:00");
  EXPECT_EQ(zone_offset_suffix(berlin, {2024, 1, 15}, "12:00:00"), "+01:00");
  EXPECT_EQ(format_date_as_timestamp("2024-07-01", berlin, "+02:00"), "2024-07-01T00:00:00+02:00");
  auto err = require_tz_usage(false, DateTimeKind::Date);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().display(), "cannot convert value from timestamptz to date without time zone usage");
  // A zone-less 24:00:00 is placed on the following day.
  auto end_of_day = time_text_to_offset_time("24:00:00", DateTimeKind::Time, berlin, {2024, 3, 31});
  ASSERT_TRUE(end_of_day);
  EXPECT_EQ(end_of_day->offset_nanos, 7200LL * 1000000000);
  EXPECT_EQ(end_of_day->nanos, kNanosPerDay);
}

TEST(PathDatetime, Precision) {
  const auto apply = [](const char* text, DateTimeKind kind, int p) {
    auto r = apply_time_precision(DateTimeValue{text, kind}, p);
    return r ? r->text : r.error().display();
  };
  EXPECT_EQ(apply("23:59:59.6", DateTimeKind::Time, 0), "24:00:00");
  EXPECT_EQ(apply("10:00:00.125", DateTimeKind::Time, 2), "10:00:00.13");
  EXPECT_EQ(apply("10:00:00.1234567", DateTimeKind::Time, 6), "10:00:00.123456");
  EXPECT_EQ(apply("2024-01-01T00:00:00.5", DateTimeKind::Timestamp, 0), "2024-01-01T00:00:01");
  EXPECT_EQ(apply("-4000-01-01T00:00:00.5", DateTimeKind::Timestamp, 0), "-4000-01-01T00:00:00");
  EXPECT_EQ(apply("10:00:00.123+05:30", DateTimeKind::TimeTz, 1), "10:00:00.1+05:30");
  EXPECT_EQ(apply("2024-01-01T23:59:59.9+05:30", DateTimeKind::TimestampTz, 0), "2024-01-02T00:00:00+05:30");
  EXPECT_EQ(apply("2024-13-01", DateTimeKind::Date, 0), "2024-13-01");
  EXPECT_EQ(apply("garbage", DateTimeKind::Time, 0), "invalid datetime input: garbage");
}

TEST(PathDatetime, IsoRecognition) {
  struct Case {
    const char* in;
    const char* text;  // canonical text, or the error
    DateTimeKind kind;
  };
  using DK = DateTimeKind;
  const Case cases[] = {
      {"2024-03-05", "2024-03-05", DK::Date},
      {"10:20:30", "10:20:30", DK::Time},
      {"10:20:30.5", "10:20:30.5", DK::Time},
      {"2024-03-05 10:20:30", "2024-03-05T10:20:30", DK::Timestamp},
      {"2024-03-05T10:20:30", "2024-03-05T10:20:30", DK::Timestamp},
      {"2024-03-05T10:20:30+05:30", "2024-03-05T10:20:30+05:30", DK::TimestampTz},
      {"2024-03-05 10:20:30+05", "2024-03-05T10:20:30+05:00", DK::TimestampTz},
      {"2024-03-05 10:20:30 -03:00", "2024-03-05T10:20:30-03:00", DK::TimestampTz},
      {"2024-03-05T10:20:30 05:30", "2024-03-05T10:20:30+05:30", DK::TimestampTz},
      {"2024-03-05T10:20:30Z", "2024-03-05T10:20:30+00:00", DK::TimestampTz},
      {"2024-03-05T10:20:30utc", "2024-03-05T10:20:30+00:00", DK::TimestampTz},
      {"10:20:30EAT", "10:20:30+03:00", DK::TimeTz},
      {"2024-07-01T12:00:00MSK", "2024-07-01T12:00:00+03:00", DK::TimestampTz},
      {"-0044-03-15", "-0043-03-15", DK::Date},
      {"-0001-01-01", "0000-01-01", DK::Date},
      {"12345-06-07", "12345-06-07", DK::Date},
      {"+12345-06-07", "12345-06-07", DK::Date},
      {"5874897-12-31", "5874897-12-31", DK::Date},
      {"  2024-03-05\t", "2024-03-05", DK::Date},
      {"12345-06-07 10:00:00+02:00", "12345-06-07T10:00:00+02:00", DK::TimestampTz},
      {"12345-06-07 10:00:00", "12345-06-07T10:00:00", DK::Timestamp},
  };
  for (const Case& c : cases) {
    auto r = parse_iso_datetime(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().display();
    EXPECT_EQ(r->text, c.text) << c.in;
    EXPECT_EQ(r->kind, c.kind) << c.in;
  }
  const std::pair<const char*, const char*> errors[] = {
      {" 2024-13-01 ", "datetime format is not recognized: \"2024-13-01\""},
      {"2024-03-05 10:20:30+0530", "datetime format is not recognized: \"2024-03-05 10:20:30+0530\""},
      {"10:20:30+05:30:15", "datetime format is not recognized: \"10:20:30+05:30:15\""},
      {"10:00:00-0330", "datetime format is not recognized: \"10:00:00-0330\""},
      {"2024-03-05 10:20:30 EAT", "datetime format is not recognized: \"2024-03-05 10:20:30 EAT\""},
      {"2023-02-29", "datetime format is not recognized: \"2023-02-29\""},
      {"294277-01-01T00:00:00", "datetime format is not recognized: \"294277-01-01T00:00:00\""},
      {"", "datetime format is not recognized: \"\""},
      {"   ", "datetime format is not recognized: \"\""},
  };
  for (auto [in, want] : errors) {
    auto r = parse_iso_datetime(in);
    ASSERT_FALSE(r) << in << " gave " << r->text;
    EXPECT_EQ(r.error().display(), want);
  }
  EXPECT_EQ(fixed_abbreviation_count(), 145u);
  EXPECT_EQ(zone_abbreviation_count(), 50u);
}

struct OracleCase {
  const char* zone;
  int year, month, day, hour, minute, second;
  int32_t offset;
};

const OracleCase kOracle[] = {
#include "datetime/zone_oracle_cases.inc"
};

// Local date-times from 1900 to 2100 in four zones against Python's zoneinfo.
TEST(PathDatetime, ZoneOffsetSuffixMatchesZoneinfo) {
  std::map<std::string, TzHandle> zones;
  for (const OracleCase& c : kOracle) {
    auto it = zones.find(c.zone);
    if (it == zones.end()) it = zones.emplace(c.zone, *TzHandle::named(c.zone)).first;
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                  c.second);
    ASSERT_EQ(zone_offset_suffix(it->second, {2024, 1, 1}, text), render_offset(c.offset)) << c.zone << " " << text;
  }
}

}  // namespace

namespace {

std::string with_template(const char* input, const char* tmpl) {
  auto r = parse_datetime_with_template(input, tmpl);
  return r ? r->text + " " + kind_name(r->kind) : r.error().display();
}

TEST(PathDatetime, TemplateDirectives) {
  const struct {
    const char* input;
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"2024-03-05", "YYYY-MM-DD", "2024-03-05 date"},
      {"xii/05/2024", "RM/DD/YYYY", "2024-12-05 date"},
      {"IV/05/2024", "rm/DD/YYYY", "2024-04-05 date"},
      {"q/05/2024", "RM/DD/YYYY", "invalid datetime input: invalid roman month"},
      {"Tuesday 05 march 2024", "Day DD Month YYYY", "2024-03-05 date"},
      {"tue 05 MAR 2024", "DY DD MON YYYY", "2024-03-05 date"},
      {"xyz 05", "DY DD", "invalid datetime input: unknown weekday"},
      {"Ma", "MON", "invalid datetime input: expected month name"},
      {"Mxx", "MON", "invalid datetime input: unknown month: Mxx"},
      {"2460000 2024", "J YYYY", "2024-01-01 date"},
      {"x 2024", "J YYYY", "invalid datetime input: expected digits"},
      {"45296", "SSSSS", "12:34:56 time"},
      {"10:00:00.5", "HH24:MI:SS.MS", "input string is too short for datetime format"},
      {"10:00:00.500", "HH24:MI:SS.MS", "10:00:00.5 time"},
      {"10:00 +05:30", "HH24:MI TZ", "10:00:00+05:30 timetz"},
      {"10:00 -03", "HH24:MI OF", "10:00:00-03:00 timetz"},
      {"10:00 99", "HH24:MI TZH", "10:00:00+99:00 timetz"},
      {"10:00 +", "HH24:MI TZH", "input string is too short for datetime format"},
      {"30 -05 10:00", "TZM TZH HH24:MI", "10:00:00-05:30 timetz"},
      {"0044-03-15 B.C.", "YYYY-MM-DD B.C.", "-000043-03-15 date"},
      {"0044-03-15 x", "YYYY-MM-DD BC", "-000043-03-15 date"},
      {"2024-03-05 10:00 P", "YYYY-MM-DD HH12:MI PM", "invalid datetime input: expected PM marker"},
      {"2024-03-05 10:00 AM", "YYYY-MM-DD HH24:MI PM", "2024-03-05T22:00:00 timestamp"},
      {"2024-03-05 junk", "YYYY-MM-DD", "trailing characters remain in input string after datetime format"},
      {"2024/03/05", "YYYY-MM-DD", "unmatched format character \"-\""},
      {"2024-03-05", "YYYY-MM-DD\"x\"", "unmatched format character \"x\""},
      {"2024-03-05y", "YYYY-MM-DD\"x\"", "unmatched format character \"x\""},
      {"2024-03-05", "YYYY-MM-DD\"\"", "2024-03-05 date"},
      {"05 March 2024", "DDth FMMonth YYYY", "2024-03-05 date"},
      {"05th March 2024", "DDth FMMonth YYYY", "unmatched format character \" \""},
      {"2024 05", "YYYY WW", "2024-01-01 date"},
      {"1", "FM", "invalid datetime format separator: \"?\""},
      {"1x", "FMQQ", "invalid value \"1x\" for \"field\""},
      {"1", "FMQQ", "input string is too short for datetime format"},
      {"24:00:00", "HH24:MI:SS", "invalid datetime input: time: hour out of range"},
      {"12:00 pm", "HH:MI am", "00:00:00 time"},
      {"2024-02-30", "YYYY-MM-DD", "invalid datetime input: date: day out of range"},
      {"2024-02-30 10:00", "YYYY-MM-DD HH24:MI", "invalid datetime input: timestamp: day out of range"},
      {"10000-01-01", "YYYY-MM-DD", "unmatched format character \"-\""},
      {"12:00", "HH24:MI TM", "template directive TM is not supported by jsonpath"},
      {"12:00", "HH24:MI XX", "invalid datetime format separator: \"X\""},
  };
  for (const auto& c : cases) EXPECT_EQ(with_template(c.input, c.tmpl), c.want) << c.input << " / " << c.tmpl;
}

}  // namespace
