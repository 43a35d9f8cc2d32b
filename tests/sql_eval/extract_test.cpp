#include <gtest/gtest.h>

#include "eval_harness.hpp"

namespace dz::sql {
namespace {

TEST(Extract, FieldsOfEveryKind) {
  testing::Harness h;
  const testing::Case cases[] = {
      {"EXTRACT(year FROM DATE '0001-01-01 BC')", "integer:-1"},
      {"EXTRACT(century FROM DATE '2000-12-31')", "integer:20"},
      {"EXTRACT(century FROM DATE '2001-01-01')", "integer:21"},
      {"EXTRACT(dow FROM DATE '1970-01-01')", "integer:4"},
      {"EXTRACT(isodow FROM DATE '2024-01-07')", "integer:7"},
      {"EXTRACT(week FROM DATE '2021-01-03')", "integer:53"},
      {"EXTRACT(isoyear FROM DATE '2021-01-03')", "integer:2020"},
      {"EXTRACT(doy FROM DATE '2024-12-31')", "integer:366"},
      {"EXTRACT(second FROM TIME '10:00:05')", "integer:5"},
      {"EXTRACT(second FROM TIME '10:00:05.25')", "real:5.25"},
      {"EXTRACT(milliseconds FROM TIME '10:00:05')", "real:5000.0"},
      {"EXTRACT(epoch FROM DATE '1970-01-02')", "integer:86400"},
      {"EXTRACT(hour FROM DATE '2024-05-05')", "integer:0"},
      {"EXTRACT(year FROM TIMESTAMP 'infinity')", "real:inf"},
      {"EXTRACT(month FROM TIMESTAMP '-infinity')", "null:NULL"},
      {"DATE_PART('foo', DATE 'infinity')", "error: invalid EXTRACT field: foo from DATE"},
      {"EXTRACT(epoch FROM INTERVAL '1 year')", "real:31557600.0"},
      {"EXTRACT(week FROM INTERVAL '1 day')", "error: invalid EXTRACT field: week from INTERVAL"},
      {"EXTRACT(julian FROM TIMESTAMP '1970-01-01 12:00:00')", "real:2440588.5"},
      {"EXTRACT(epoch FROM TIMESTAMP '1970-01-01 00:00:01.5')", "real:1.5"},
      {"DATE_PART('minute', TIMESTAMP '1969-12-31 23:59:00')", "integer:59"},
      {"EXTRACT(hour FROM 'x')", "error: type mismatch: expected temporal type, got TEXT"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.run(c.sql), c.expected) << c.sql;
}

TEST(DateTrunc, UnitsOfEveryKind) {
  testing::Harness h;
  const testing::Case cases[] = {
      {"DATE_TRUNC('week', DATE '2024-01-07')", "date:2024-01-01"},
      {"DATE_TRUNC('millennium', DATE '2000-06-01')", "date:1001-01-01"},
      {"DATE_TRUNC('century', DATE '0050-06-01 BC')", "date:0100-01-01 BC"},
      {"DATE_TRUNC('quarter', DATE '2024-08-15')", "date:2024-07-01"},
      {"DATE_TRUNC('day', TIMESTAMP '1969-12-31 23:00:00')", "timestamp:1969-12-31 00:00:00"},
      {"DATE_TRUNC('hour', TIMESTAMP '1969-12-31 23:59:00')", "timestamp:1969-12-31 23:00:00"},
      {"DATE_TRUNC('week', INTERVAL '10 days')", "error: invalid DATE_TRUNC unit: week"},
      {"DATE_TRUNC('year', INTERVAL '27 months 3 days')", "interval:2 years"},
      {"DATE_TRUNC('hour', INTERVAL '1 day 05:30:00')", "interval:1 day 05:00:00"},
      {"DATE_TRUNC('decade', TIME '10:00')", "error: invalid DATE_TRUNC unit: decade is invalid for TIME"},
      {"DATE_TRUNC('minute', TIME '10:07:30')", "time:10:07:00"},
      {"DATE_TRUNC('fortnight', TIMESTAMP 'infinity')", "timestamp:infinity"},
      {"DATE_TRUNC('fortnight', DATE '2024-01-01')", "error: invalid DATE_TRUNC unit: fortnight"},
      {"DATE_TRUNC('day', 5)", "error: type mismatch: expected temporal type, got INTEGER"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.run(c.sql), c.expected) << c.sql;
}

}  // namespace
}  // namespace dz::sql
