// Long IN lists of integer literals are searched over their sorted items:
// the answers must equal the item-by-item comparison for every operand kind,
// NOT IN included.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <random>

#include "eval_harness.hpp"
#include "sql/parser/convert/integer_in_list.hpp"

namespace dz::sql::testing {
namespace {

TEST(SortedInList, OnlyLongListsOfIntegerLiterals) {
  Harness h;
  auto items_of = [&](std::string_view text) { return std::get<expr::InList>(h.parse(text)->v).list; };
  std::string long_list = "0";
  for (int i = 1; i < 16; ++i) long_list += ", " + std::to_string(i * 7 % 16);
  EXPECT_NE(sorted_integer_items(items_of("x IN (" + long_list + ")")), nullptr);
  EXPECT_EQ(*sorted_integer_items(items_of("x IN (" + long_list + ")")),
            (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(sorted_integer_items(items_of("x IN (1, 2, 3)")), nullptr);
  for (const char* odd : {"NULL", "2.0", "'3'", "y"}) {
    EXPECT_EQ(sorted_integer_items(items_of("x IN (" + long_list + ", " + odd + ")")), nullptr) << odd;
  }
}

TEST(SortedInList, AnswersAsItemByItem) {
  const uint32_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  Harness h;
  h.set_columns({{"x", Collation::Binary}}, Row{Value::integer(5)});
  const std::vector<std::string> operands = {"3", "17", "0", "40", "2.0", "3.5", "'3'", "NULL", "TRUE", "x"};
  for (int round = 0; round < 500; ++round) {
    std::string list;
    const int n = 16 + static_cast<int>(rng() % 30);
    for (int i = 0; i < n; ++i) list += (i ? ", " : "") + std::to_string(rng() % 40);
    const std::string& operand = operands[rng() % operands.size()];
    const std::string text = operand + (rng() % 2 ? " NOT IN (" : " IN (") + list + ")";
    Result<Expr, SqlError> linear = h.parse(text);
    ASSERT_TRUE(linear) << text;
    // The parser sorts the items; the item-by-item form is the oracle.
    const Expr sorted = *linear;
    ASSERT_NE(std::get<expr::InList>(sorted.v).sorted_integers, nullptr) << text;
    std::get<expr::InList>(linear->v).sorted_integers = nullptr;
    EXPECT_EQ(describe(h.eval(sorted)), describe(h.eval(*linear))) << text;
  }
}

}  // namespace
}  // namespace dz::sql::testing
