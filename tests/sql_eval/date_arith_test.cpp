#include <gtest/gtest.h>

#include <date/date.h>

#include <random>

#include "sql/datetime/arith.hpp"
#include "sql/datetime/functions.hpp"

namespace dz::sql {
namespace {

constexpr int64_t kDay = 86'400'000'000;

// Adding months and days to a timestamp against the date library: months
// move the civil month with the day clamped to the month's length, then
// days are added, and the time of day is kept.
TEST(DateArithmetic, RandomIntervalAdditionMatchesTheDateLibrary) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 100000; ++i) {
    const int64_t day = static_cast<int64_t>(rng() % 4'000'000) - 2'000'000;
    const int64_t tod = static_cast<int64_t>(rng() % kDay);
    const int32_t months = static_cast<int32_t>(rng() % 4001) - 2000;
    const int32_t days = static_cast<int32_t>(rng() % 20001) - 10000;
    const int64_t micros = static_cast<int64_t>(rng() % (3 * kDay)) - kDay;
    auto got = timestamp_add_interval(day * kDay + tod, months, days, micros);
    ASSERT_TRUE(got.has_value());

    const date::year_month_day ymd{date::sys_days{date::days{day}}};
    date::year_month_day moved = ymd + date::months{months};
    if (!moved.ok()) moved = moved.year() / moved.month() / date::last;
    const int64_t want_day = date::sys_days(moved).time_since_epoch().count() + days;
    ASSERT_EQ(*got, want_day * kDay + tod + micros) << day << " + " << months << " months " << days << " days";
  }
}

// AGE(a, b) added back to b gives a when no day had to be borrowed from a
// month (the borrowed month's length need not be the one added back).
TEST(DateArithmetic, AgeAddsBackToItsStart) {
  std::mt19937_64 rng(11);
  int checked = 0;
  for (int i = 0; i < 50000; ++i) {
    const int64_t a = (static_cast<int64_t>(rng() % 200'000) - 100'000) * kDay + static_cast<int64_t>(rng() % kDay);
    const int64_t b = (static_cast<int64_t>(rng() % 200'000) - 100'000) * kDay + static_cast<int64_t>(rng() % kDay);
    const Interval age = *timestamp_age(a, b);
    // Months and days carry one sign, and the day count stays below a month.
    ASSERT_FALSE((age.months > 0 && (age.days < 0 || age.micros < 0)) ||
                 (age.months < 0 && (age.days > 0 || age.micros > 0)));
    ASSERT_LT(std::abs(age.days), 31);
    auto civil = [](int64_t t) {
      const int64_t d = t / kDay - (t % kDay < 0 ? 1 : 0);
      return std::pair{date::year_month_day{date::sys_days{date::days{d}}}, t - d * kDay};
    };
    const auto [ad, at] = civil(a);
    const auto [bd, bt] = civil(b);
    const unsigned aday = static_cast<unsigned>(ad.day()), bday = static_cast<unsigned>(bd.day());
    if (a >= b && bday <= 28 && (aday > bday || (aday == bday && at >= bt))) {
      ASSERT_EQ(*timestamp_add_interval(b, age.months, age.days, age.micros), a);
      ++checked;
    }
  }
  EXPECT_GT(checked, 1000);
}

TEST(DateArithmetic, IntervalScaling) {
  EXPECT_EQ(*interval_mul_div(Interval{1, 0, 0}, 2.0, true), (Interval{0, 15, 0}));
  EXPECT_EQ(*interval_mul_div(Interval{0, 1, 0}, 1.5, false), (Interval{0, 1, 43'200'000'000}));
  EXPECT_EQ(*interval_mul_div(Interval{1, 0, 0}, 3.0, true), (Interval{0, 10, 0}));
  EXPECT_EQ(*interval_mul_div(Interval{0, 0, 0}, INFINITY, false), (Interval{0, 0, 0}));
  EXPECT_EQ(*interval_mul_div(Interval{5, 5, 5}, INFINITY, true), (Interval{0, 0, 0}));
  EXPECT_EQ(interval_mul_div(Interval{0, 1, 0}, INFINITY, false).error().display(),
            "invalid value: interval out of range");
  EXPECT_EQ(interval_mul_div(Interval{0, 1, 0}, NAN, false).error().display(), "invalid value: interval out of range");
  EXPECT_EQ(interval_mul_div(Interval{0, 1, 0}, -0.0, true).error().display(), "division by zero");
  EXPECT_EQ(interval_mul_int(Interval{INT32_MAX, 0, 0}, 2).error().display(), "invalid value: interval out of range");
  EXPECT_EQ(interval_neg(Interval{0, INT32_MIN, 0}).error().display(), "invalid value: interval out of range");
  EXPECT_EQ(date_add_days(INT32_MAX - 1, 1).error().display(), "invalid value: date out of range");
  EXPECT_EQ(*date_add_days(INT32_MIN, -5), INT32_MIN);
}

}  // namespace
}  // namespace dz::sql
