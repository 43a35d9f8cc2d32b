#include <gtest/gtest.h>

#include <random>

#include "eval_harness.hpp"
#include "sql/eval/binary_op.hpp"

namespace dz::sql {
namespace {

using testing::Harness;

TEST(Arithmetic, OperatorTable) {
  Harness h;
  const testing::Case cases[] = {
      {"9223372036854775807 + 1", "error: integer overflow"},
      {"-9223372036854775807 - 2", "error: integer overflow"},
      {"7 / 2", "integer:3"},
      {"-7 / 2", "integer:-3"},
      {"-7 % 2", "integer:-1"},
      {"7.5 % 2", "real:1.5"},
      {"1 / 0", "error: division by zero"},
      {"1 % 0", "error: division by zero"},
      {"1.0 / 0", "error: division by zero"},
      {"1 / -0.0", "error: division by zero"},
      {"1e308 * 10", "real:inf"},
      {"'a' + 1", "error: type mismatch: expected numeric, got TEXT and INTEGER"},
      {"1 || 2", "text:12"},
      {"'a' || 1.5", "text:a1.5"},
      {"'a' || NULL", "null:NULL"},
      {"-(-9223372036854775807)", "integer:9223372036854775807"},
      {"DATE '2024-01-31' + INTERVAL '1 month'", "timestamp:2024-02-29 00:00:00"},
      {"TIMESTAMP '2023-01-31 10:00' + INTERVAL '1 month'", "timestamp:2023-02-28 10:00:00"},
      {"TIMESTAMP '2024-01-01' + 1",
       "error: type mismatch: expected INTERVAL (use CAST or explicit unit), got TIMESTAMP and INTEGER"},
      {"DATE '2024-01-01' + 1.0",
       "error: type mismatch: expected INTEGER or INTERVAL for date/time arithmetic (use CAST for REAL), got DATE and "
       "REAL"},
      {"INTERVAL '1 month' = INTERVAL '30 days'", "boolean:TRUE"},
      {"INTERVAL '1 day' = INTERVAL '24 hours'", "boolean:TRUE"},
      {"DATE '2024-03-01' - DATE '2024-02-01'", "integer:29"},
      {"DATE 'infinity' - DATE '2024-01-01'", "error: invalid value: cannot subtract infinite dates"},
      {"DATE 'infinity' + 1", "date:infinity"},
      {"TIME '23:00' + INTERVAL '2 hours'", "time:01:00:00"},
      {"TIME '01:00' - INTERVAL '2 hours'", "time:23:00:00"},
      {"TIME '10:00' + INTERVAL '1 day'", "error: invalid value: cannot add month/day interval to TIME"},
      {"TIMESTAMP '2024-01-02 03:00' - TIMESTAMP '2024-01-01 00:00'", "interval:1 day 03:00:00"},
      {"TIMESTAMP 'infinity' - TIMESTAMP 'infinity'", "error: invalid value: cannot subtract infinite timestamps"},
      {"INTERVAL '1 day' * 2.5", "interval:2 days 12:00:00"},
      {"INTERVAL '1 month' / 3", "interval:10 days"},
      {"INTERVAL '1 month' / 2", "interval:15 days"},
      {"INTERVAL '1 day' / 0", "error: division by zero"},
      {"INTERVAL '1 month 1 day' * 3", "interval:3 mons 3 days"},
      {"DATE '2024-01-01' = '2024-01-01'", "boolean:TRUE"},
      {"DATE '2024-01-01' = 'garbage'", "boolean:FALSE"},
      {"DATE '1970-01-11' = 10", "boolean:TRUE"},
      {"INTERVAL '3 days' = 3", "boolean:TRUE"},
      {"DATE '2024-01-01' > 1.5", "boolean:TRUE"},
      {"DATE '2024-01-02' > TIMESTAMP '2024-01-01 12:00'", "boolean:TRUE"},
      {"CAST('nan' AS REAL) = CAST('nan' AS REAL)", "boolean:TRUE"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.run(c.sql), c.expected) << c.sql;
}

TEST(Arithmetic, RandomIntegersMatchCheckedBuiltins) {
  std::mt19937_64 rng(7);
  auto pick = [&]() -> int64_t {
    switch (rng() % 4) {
      case 0: return static_cast<int64_t>(rng());
      case 1: return static_cast<int64_t>(rng() % 2000) - 1000;
      case 2: return INT64_MAX - static_cast<int64_t>(rng() % 3);
      default: return INT64_MIN + static_cast<int64_t>(rng() % 3);
    }
  };
  for (int i = 0; i < 20000; ++i) {
    const int64_t a = pick(), b = pick();
    int64_t want;
    auto check = [&](BinaryOperator op, bool overflow) {
      auto r = eval_binary_op(Value::integer(a), op, Value::integer(b), nullptr);
      if (overflow) {
        ASSERT_FALSE(r.has_value()) << a << " op " << b;
        EXPECT_EQ(r.error().display(), "integer overflow");
      } else {
        ASSERT_TRUE(r.has_value()) << a << " op " << b;
        EXPECT_EQ(r->as_integer(), want) << a << " op " << b;
      }
    };
    check(BinaryOperator::Add, __builtin_add_overflow(a, b, &want));
    check(BinaryOperator::Sub, __builtin_sub_overflow(a, b, &want));
    check(BinaryOperator::Mul, __builtin_mul_overflow(a, b, &want));
    if (b != 0) {
      const bool ov = a == INT64_MIN && b == -1;
      if (!ov) want = a / b;
      check(BinaryOperator::Div, ov);
      if (!ov) want = a % b;
      check(BinaryOperator::Mod, ov);
    }
  }
}

TEST(Vectors, DistancesAndErrors) {
  Harness h;
  const testing::Case cases[] = {
      {"'[1,2]'::VECTOR(2) <-> '[4,6]'::VECTOR(2)", "real:5.0"},
      {"'[1,2]'::VECTOR(2) <#> '[3,4]'::VECTOR(2)", "real:-11.0"},
      {"'[1,0]'::VECTOR(2) <=> '[0,1]'::VECTOR(2)", "real:1.0"},
      {"'[0,0]'::VECTOR(2) <=> '[0,1]'::VECTOR(2)", "null:NULL"},
      {"'[1,2]'::VECTOR(2) <-> '[1,2,3]'::VECTOR(3)", "error: invalid value: vector dimension mismatch: 2 vs 3"},
      {"NULL <-> '[1]'::VECTOR(1)", "null:NULL"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.run(c.sql), c.expected) << c.sql;
  auto r = sql_vector_distance(Value::integer(1), Value::vector(std::vector<float>{1.0f}), 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "type mismatch: expected VECTOR, got INTEGER vs VECTOR(1)");
  auto empty = sql_vector_distance(Value::vector(std::vector<float>{}), Value::vector(std::vector<float>{}), 1);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(std::signbit(empty->as_real()));
}

}  // namespace
}  // namespace dz::sql
