// How expressions group: the dialect's binding strengths and its own
// operators, seen through the fully parenthesised rendering.
#include <gtest/gtest.h>

#include "grouping.hpp"

namespace dz::sql::parser {
namespace {

using testing::grouped_sql;

TEST(Grouping, DialectOperators) {
  struct Case {
    const char* sql;
    const char* grouping;
  };
  const Case cases[] = {
      {"a + b <#> c", "((a + b) <#> c)"},
      {"a <#> b = c", "((a <#> b) = c)"},
      {"a < #> b = c", "((a <#> b) = c)"},
      {"a <#> b BETWEEN 0 AND 1", "((a <#> b) BETWEEN 0 AND 1)"},
      {"a < #> b BETWEEN 0 AND 1", "(a <#> (b BETWEEN 0 AND 1))"},
      {"x @@_tz y", "(x @@_tz y)"},
      {"x @@ _tz y", "(x @@_tz y)"},
      {"x @?_tz y", "(x @?_tz y)"},
      {"x @@ _tzx", "(x @@ _tzx)"},
      {"x @@ y", "(x @@ y)"},
      {"a @@_tz b + 1", "(a @@_tz (b + 1))"},
      {"a || b = c", "((a || b) = c)"},
      {"a -> 'k' ->> 'j'", "((a -> 'k') ->> 'j')"},
      {"1 + 2 * 3", "(1 + (2 * 3))"},
      {"1 - 2 - 3", "((1 - 2) - 3)"},
      {"2 ^ 3 ^ 4", "((2 ^ 3) ^ 4)"},
      {"a OR b AND c", "(a OR (b AND c))"},
      {"NOT a AND b", "((NOT a) AND b)"},
      {"NOT a = b", "(NOT (a = b))"},
      {"x NOT IN (1)", "(x NOT IN (1))"},
      {"NOT x IN (1)", "(NOT (x IN (1)))"},
      {"- -1", "(- (- 1))"},
      {"-a ^ b", "(- (a ^ b))"},
      {"-a * b", "((- a) * b)"},
      {"-a::int", "(- (a :: int))"},
      {"a = -1", "(a = (- 1))"},
      {"a=-1", "(a = (- 1))"},
      {"a IS NULL = b", "((a IS NULL) = b)"},
      {"a = b IS NULL", "((a = b) IS NULL)"},
      {"a BETWEEN b + 1 AND c * 2 AND d", "((a BETWEEN (b + 1) AND (c * 2)) AND d)"},
      {"a LIKE b || 'x' ESCAPE '!'", "(a LIKE (b || 'x') ESCAPE '!')"},
      {"a COLLATE NOCASE = b", "((a COLLATE NOCASE) = b)"},
      {"a || b COLLATE NOCASE", "(a || (b COLLATE NOCASE))"},
      {"t AT TIME ZONE 'UTC' + i", "((t AT TIME ZONE 'UTC') + i)"},
      {"a[1] + 1", "((a[1]) + 1)"},
      {"x = ANY (ARRAY[1]) AND y", "((x = ANY ARRAY[1]) AND y)"},
      {"a XOR b OR c", "((a XOR b) OR c)"},
      {"a DIV b + c", "((a DIV b) + c)"},
      {"a ? 'k' AND b", "((a ? 'k') AND b)"},
  };
  for (const auto& c : cases) EXPECT_EQ(grouped_sql(c.sql), c.grouping) << c.sql;
}

TEST(Grouping, ImplicitAliasesAndRefusedSelectLists) {
  auto ok = parse_statements("SELECT a from_x FROM t", Dialect::Vantrel);
  ASSERT_TRUE(ok);
  const Node* item = ok->statements[0]->kids[1]->kids[2]->kids[0];
  ASSERT_NE(item->kids[1], nullptr);
  EXPECT_EQ(item->kids[1]->text, "from_x");
  for (const char* bad : {"SELECT a limit FROM t", "SELECT a, FROM t", "SELECT `a` FROM t", "SELECT a FROM t,",
                          "SELECT f(a,) FROM t", "SELECT 1 SELECT 2", "SELEKT 1", "SELECT (1", "SELECT a FROM"}) {
    auto r = parse_statements_any(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_FALSE(r.error().is_recursion_limit());
    EXPECT_NE(r.error().message.find("Expected: "), std::string::npos) << r.error().message;
  }
  // Keywords outside the exclusion lists may stand as aliases without AS.
  auto on = parse_statements("SELECT a on FROM t AS x", Dialect::Vantrel);
  ASSERT_TRUE(on);
  EXPECT_EQ(print_sql(on->statements[0]), "SELECT a AS on FROM t AS x");
  // After AS every keyword is a name.
  EXPECT_TRUE(parse_statements("SELECT a AS from, b AS limit FROM t", Dialect::Vantrel));
}

TEST(Grouping, ExpressionEntryRequiresTheWholeText) {
  EXPECT_TRUE(parse_expression("a > 0", Dialect::Vantrel));
  auto junk = parse_expression("a > 0 junk", Dialect::Vantrel);
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().message, "Expected: end of input, found: junk at Line: 1, Column: 7");
}

}  // namespace
}  // namespace dz::sql::parser
