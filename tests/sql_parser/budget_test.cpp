// The nesting budget: 50 levels, counted once per statement, query and
// expression entry; deeper texts give the recursion-limit condition, and flat
// texts of any length parse, print and compare without deep recursion.
#include <gtest/gtest.h>

#include <string>

#include "sql/parser/parser.hpp"

namespace dz::sql::parser {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

bool hits_limit(const std::string& sql) {
  auto r = parse_statements_any(sql);
  return !r && r.error().is_recursion_limit();
}

TEST(Budget, ParenthesesAroundOne) {
  auto nested = [](int n) { return "SELECT " + repeat("(", n) + "1" + repeat(")", n); };
  auto ok = parse_statements(nested(47), Dialect::Vantrel);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(print_sql(ok->statements[0]), nested(47));
  EXPECT_TRUE(hits_limit(nested(48)));
  auto err = parse_statements(nested(48), Dialect::Vantrel);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().display(), "recursion limit exceeded");
}

TEST(Budget, EveryKindOfNestingCounts) {
  const int n = 60;
  const std::string cases[] = {
      "SELECT " + repeat("NOT ", n) + "1",
      "SELECT " + repeat("- ", n) + "1",
      "SELECT " + repeat("f(", n) + "1" + repeat(")", n),
      "SELECT " + repeat("(SELECT ", n) + "1" + repeat(")", n),
      "SELECT " + repeat("CASE WHEN ", n) + "1" + repeat(" THEN 1 END", n),
      "SELECT " + repeat("ARRAY[", n) + "1" + repeat("]", n),
      "SELECT 1 FROM " + repeat("(SELECT 1 FROM ", n) + "t" + repeat(") AS s", n),
      repeat("EXPLAIN ", n) + "SELECT 1",
      "SELECT " + repeat("a IN (", n) + "1" + repeat(")", n),
      "SELECT 1 WHERE " + repeat("EXISTS (SELECT 1 WHERE ", n) + "true" + repeat(")", n),
      "SELECT 1" + repeat("::int", n),
      "SELECT a" + repeat(" IS NULL", n),
      "SELECT a" + repeat("[1]", n),
      "SELECT a" + repeat(" COLLATE c", n),
      "SELECT * FROM " + repeat("(a JOIN ", 100000) + "b" + repeat(" ON true)", 100000),
      "SELECT * FROM " + repeat("(", 100000) + "t" + repeat(")", 100000),
      "SELECT " + repeat("(", 100000) + "1" + repeat(")", 100000),
  };
  for (const auto& sql : cases) EXPECT_TRUE(hits_limit(sql)) << sql.substr(0, 60);
  // The same shapes shallow enough parse.
  EXPECT_FALSE(hits_limit("SELECT " + repeat("NOT ", 40) + "1"));
  EXPECT_TRUE(parse_statements("SELECT 1" + repeat("::int", 40), Dialect::Vantrel));
  EXPECT_TRUE(parse_statements("SELECT * FROM " + repeat("(", 40) + "t" + repeat(")", 40), Dialect::Vantrel));
  EXPECT_TRUE(parse_statements("SELECT " + repeat("f(", 40) + "1" + repeat(")", 40), Dialect::Vantrel));
  EXPECT_TRUE(parse_expression(repeat("(", 48) + "1" + repeat(")", 48), Dialect::Vantrel));
  EXPECT_FALSE(parse_expression(repeat("(", 50) + "1" + repeat(")", 50), Dialect::Vantrel));
}

TEST(Budget, LongFlatChainsParsePrintAndCompare) {
  const int terms = 100000;
  std::string sum = "SELECT 1" + repeat("+1", terms - 1);
  std::string ors = "SELECT * FROM t WHERE a=1" + repeat(" OR a=1", terms - 1);
  std::string unions = "SELECT 1" + repeat(" UNION SELECT 1", 20000);
  for (const std::string* sql : {&sum, &ors, &unions}) {
    auto first = parse_statements(*sql, Dialect::Vantrel);
    ASSERT_TRUE(first) << first.error().display();
    std::string printed = print_sql(first->statements[0]);
    auto second = parse_statements(printed, Dialect::Vantrel);
    ASSERT_TRUE(second);
    EXPECT_TRUE(same_tree(first->statements[0], second->statements[0]));
    Arena copies;
    Node* copy = copies.clone(first->statements[0]);
    EXPECT_TRUE(same_tree(copy, first->statements[0]));
    EXPECT_EQ(print_sql(copy), printed);
  }
}

}  // namespace
}  // namespace dz::sql::parser
