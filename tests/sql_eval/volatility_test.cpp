#include <gtest/gtest.h>

#include "eval_harness.hpp"
#include "sql/eval/volatility.hpp"

namespace dz::sql {
namespace {

std::optional<std::string> scan(std::string_view text) {
  auto e = parse_expression_sql(text);
  EXPECT_TRUE(e.has_value()) << text;
  std::optional<std::string> found;
  if (e) find_volatile_call(*e, found);
  return found;
}

TEST(Volatility, FoundAndNotFound) {
  testing::Harness h;
  for (const char* text : {"now()", "NoW()", "CASE WHEN FALSE THEN now() END", "AGE(TIMESTAMP '2024-01-01')",
                           "RAND()", "RANDOM() + 1", "DATE()", "DATE(' Now ')", "DATE('now ')", "AT_TIMEZONE(x, 'UTC')"}) {
    EXPECT_TRUE(scan(text).has_value()) << text;
  }
  for (const char* text : {"DATE('2024-01-01')", "DATE(col)", "AGE(a, b)", "1 + 2", "LOWER('now')"}) {
    EXPECT_FALSE(scan(text).has_value()) << text;
  }
  EXPECT_EQ(*scan("1 + random() + now()"), "RANDOM");
}

TEST(Volatility, StatementWalks) {
  testing::Harness h;
  auto find_in = [](std::string_view sql) {
    auto s = parse_sql(sql, true);
    EXPECT_TRUE(s.has_value()) << sql << (s ? "" : s.error().display());
    std::optional<std::string> found;
    if (s) find_volatile_call(*s, found);
    return found.has_value();
  };
  EXPECT_TRUE(find_in("SELECT a FROM t WHERE a IN (SELECT now() FROM u)"));
  EXPECT_TRUE(find_in("WITH c AS (SELECT random() AS r) SELECT r FROM c"));
  EXPECT_TRUE(find_in("INSERT INTO t VALUES (1, now())"));
  EXPECT_TRUE(find_in("INSERT INTO t (a) VALUES (1) ON CONFLICT (a) DO UPDATE SET b = random()"));
  EXPECT_FALSE(find_in("SELECT a FROM t WHERE b = 1"));
}

TEST(Volatility, DateReadsTheClockOnlyForALiteralNow) {
  testing::Harness h;
  h.set_columns({{"col", Collation::Binary}}, {Value::text("now")});
  EXPECT_EQ(h.run("DATE(col)"),
            "error: invalid DATE literal: now: input contains invalid characters");
  EXPECT_TRUE(h.run("DATE('now')").starts_with("date:"));
}

}  // namespace
}  // namespace dz::sql
