#include <gtest/gtest.h>

#include "datetime/civil.hpp"
#include "datetime/format.hpp"

namespace dz::datetime {
namespace {

TEST(DateTimeText, TimesDatesAndTimestamps) {
  struct {
    std::string got, want;
  } cases[] = {
      {format_time(0), "00:00:00"},
      {format_time(kMicrosPerDay), "24:00:00"},
      {format_time(47'109'000'500), "13:05:09.000500"},
      {format_date(0), "1970-01-01"},
      {format_date(-1), "1969-12-31"},
      {format_date(kDatePosInfinity), "infinity"},
      {format_date(kDateNegInfinity), "-infinity"},
      {format_date(static_cast<int32_t>(days_from_civil(0, 1, 1))), "0001-01-01 BC"},
      {format_date(static_cast<int32_t>(days_from_civil(-1, 12, 31))), "0002-12-31 BC"},
      {format_date(static_cast<int32_t>(days_from_civil(44, 3, 15))), "0044-03-15"},
      {format_date(static_cast<int32_t>(days_from_civil(12345, 6, 7))), "12345-06-07"},
      {format_timestamp(-1), "1969-12-31 23:59:59.999999"},
      {format_timestamp(days_from_civil(-43, 3, 15) * kMicrosPerDay + 12 * 3'600'000'000ll),
       "0044-03-15 12:00:00 BC"},
      {format_timestamp(kTimestampPosInfinity), "infinity"},
      {format_timestamp(kTimestampNegInfinity), "-infinity"},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(DateTimeText, Intervals) {
  EXPECT_EQ(format_interval(0, 0, 0), "00:00:00");
  EXPECT_EQ(format_interval(14, 0, 0), "1 year 2 mons");
  EXPECT_EQ(format_interval(-14, 0, 0), "-1 year -2 mons");
  EXPECT_EQ(format_interval(0, 1, 90 * 60'000'000ll), "1 day 01:30:00");
  EXPECT_EQ(format_interval(0, 0, -90 * 60'000'000ll), "-01:30:00");
  EXPECT_EQ(format_interval(0, 0, 100 * 3'600'000'000ll), "100:00:00");
  EXPECT_EQ(format_interval(1, -1, 1), "1 mon -1 day 00:00:00.000001");
  EXPECT_EQ(format_interval(0, 0, INT64_MIN), "-2562047788:00:54.775808");
}

TEST(DateTimeText, CivilDateValidation) {
  int64_t d = 0;
  EXPECT_TRUE(validate_civil_date(2024, 2, 29, d));
  EXPECT_EQ(d, days_from_civil(2024, 2, 29));
  EXPECT_FALSE(validate_civil_date(2023, 2, 29, d));
  EXPECT_FALSE(validate_civil_date(1900, 2, 29, d));
  EXPECT_TRUE(validate_civil_date(2000, 2, 29, d));
  EXPECT_FALSE(validate_civil_date(2024, 13, 1, d));
  EXPECT_FALSE(validate_civil_date(2024, 4, 31, d));
  EXPECT_FALSE(validate_civil_date(2024, 1, 0, d));
}

}  // namespace
}  // namespace dz::datetime
