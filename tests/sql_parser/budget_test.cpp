// The nesting budget: 4,000 levels, counted once per statement, query and
// expression entry; deeper texts, or texts too deep for the thread's stack,
// give the recursion-limit condition, and flat texts of any length parse,
// print and compare without deep recursion.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "sql/parser/parser.hpp"
#include "small_stack.hpp"

namespace dz::sql::parser {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

using test_threads::on_stack_of;

// Room for the whole budget even in a sanitizer build, so that the level
// count, not the stack, decides.
constexpr size_t kRoomyStack = size_t{256} << 20;

bool hits_limit(const std::string& sql) {
  auto r = parse_statements_any(sql);
  return !r && r.error().is_recursion_limit();
}

TEST(Budget, ParenthesesAroundOne) {
  auto nested = [](int n) { return "SELECT " + repeat("(", n) + "1" + repeat(")", n); };
  on_stack_of(kRoomyStack, [&] {
    auto ok = parse_statements(nested(3997), Dialect::Vantrel);
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(print_sql(ok->statements[0]), nested(3997));
    EXPECT_TRUE(hits_limit(nested(3998)));
    auto err = parse_statements(nested(3998), Dialect::Vantrel);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().display(), "recursion limit exceeded");
  });
}

TEST(Budget, EveryKindOfNestingCounts) {
  const int n = 4100;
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
  on_stack_of(kRoomyStack, [&] {
    for (const auto& sql : cases) EXPECT_TRUE(hits_limit(sql)) << sql.substr(0, 60);
    // The same shapes a thousand levels deep parse.
    const int ok = 1000;
    EXPECT_FALSE(hits_limit("SELECT " + repeat("NOT ", ok) + "1"));
    EXPECT_TRUE(parse_statements("SELECT 1" + repeat("::int", ok), Dialect::Vantrel));
    EXPECT_TRUE(parse_statements("SELECT * FROM " + repeat("(", ok) + "t" + repeat(")", ok), Dialect::Vantrel));
    EXPECT_TRUE(parse_statements("SELECT " + repeat("f(", ok) + "1" + repeat(")", ok), Dialect::Vantrel));
    EXPECT_TRUE(parse_statements("SELECT " + repeat("(SELECT ", ok) + "1" + repeat(")", ok), Dialect::Vantrel));
    EXPECT_TRUE(parse_expression(repeat("(", 3998) + "1" + repeat(")", 3998), Dialect::Vantrel));
    EXPECT_FALSE(parse_expression(repeat("(", 4000) + "1" + repeat(")", 4000), Dialect::Vantrel));
  });
}

// A thread with little stack gets the recursion-limit condition long before
// the budget, never a crash; the same text parses where there is room.
TEST(Budget, SmallStacksStopEarlyWithTheSameCondition) {
  const std::string deep = "SELECT " + repeat("(SELECT ", 1000) + "1" + repeat(")", 1000);
  bool small_refused = false;
  on_stack_of(size_t{128} << 10, [&] { small_refused = hits_limit(deep); });
  EXPECT_TRUE(small_refused);
  bool roomy_parsed = false;
  on_stack_of(kRoomyStack, [&] { roomy_parsed = bool(parse_statements(deep, Dialect::Vantrel)); });
  EXPECT_TRUE(roomy_parsed);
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
