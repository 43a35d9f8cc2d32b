// The builders of projected join rows, against the obvious definition: the
// full combined row (left values, then right values or NULLs), picked at
// the output positions.
#include "sql/select/join_projection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace dz::sql {
namespace {

const std::string kPad(40, '.');

Row full_row(const Row& left, const Row* right, size_t right_width) {
  Row out = left;
  for (size_t i = 0; i < right_width; ++i) out.push_back(right != nullptr ? (*right)[i] : Value::null());
  return out;
}

Row picked(const Row& full, const std::vector<size_t>& positions) {
  Row out;
  for (size_t p : positions) out.push_back(full[p]);
  return out;
}

std::string text_of(const Row& row) {
  std::string out;
  for (const Value& v : row) out += (v.is_null() ? std::string("NULL") : std::string(v.as_text())) + ",";
  return out;
}

TEST(JoinProjectionTest, SplitSidesAndFlags) {
  struct Case {
    std::vector<size_t> positions;
    size_t left_width;
    size_t left_count;
    bool left_prefix;
    bool distinct;
  };
  const Case cases[] = {
      {{0, 2, 3, 5}, 3, 2, true, true},   // left ascending, then right
      {{3, 0}, 3, 0, false, true},        // a right pick before a left one
      {{2, 0, 4}, 3, 2, false, true},     // left picks out of order
      {{0, 0, 3}, 3, 2, false, false},    // a repeated left pick
      {{3, 4, 3}, 3, 0, true, false},     // right picks only, one repeated
      {{1, 4, 2}, 3, 1, false, true},     // a left pick after a right one
      {{}, 3, 0, true, true},
  };
  for (const Case& c : cases) {
    const JoinProjectionSplit split = split_output_projection(c.positions, c.left_width);
    SCOPED_TRACE(::testing::PrintToString(c.positions));
    ASSERT_EQ(split.picks.size(), c.positions.size());
    for (size_t i = 0; i < c.positions.size(); ++i) {
      const bool right = c.positions[i] >= c.left_width;
      EXPECT_EQ(split.picks[i].from_right, right);
      EXPECT_EQ(split.picks[i].index, right ? c.positions[i] - c.left_width : c.positions[i]);
    }
    EXPECT_EQ(split.left_count, c.left_count);
    EXPECT_EQ(split.left_prefix, c.left_prefix);
    EXPECT_EQ(split.distinct, c.distinct);
  }
}

TEST(JoinProjectionTest, ColumnDefsAreRenumberedCopiesWithoutExpressions) {
  std::vector<ColumnDef> combined(3);
  for (size_t i = 0; i < combined.size(); ++i) {
    combined[i].name = "t.c" + std::to_string(i);
    combined[i].position = static_cast<uint16_t>(i);
  }
  combined[2].collation = Collation::NoCase;
  combined[2].nullable = false;
  combined[2].default_sql = "7";
  const std::vector<size_t> positions{2, 0};
  const std::vector<ColumnDef> out = project_column_defs(combined, positions);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].name, "t.c2");
  EXPECT_EQ(out[0].position, 0);
  EXPECT_EQ(out[0].collation, Collation::NoCase);
  EXPECT_FALSE(out[0].nullable);
  EXPECT_FALSE(out[0].default_sql.has_value());
  EXPECT_EQ(out[1].name, "t.c0");
  EXPECT_EQ(out[1].position, 1);
}

// Every builder equals picking from the full row, whatever the pick order,
// repeats, left row capacity (storage reused or not) and match.
TEST(JoinProjectionTest, BuildersEqualPickingFromTheFullRow) {
  const uint64_t seed = ::testing::UnitTest::GetInstance()->random_seed() + 77;
  std::mt19937_64 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int round = 0; round < 3000; ++round) {
    const size_t left_width = rng() % 5;
    const size_t right_width = 1 + rng() % 4;
    Row left;
    left.reserve(left_width + rng() % (3 * (left_width + right_width) + 1));
    // Long texts live on the heap, so a value moved twice shows.
    for (size_t i = 0; i < left_width; ++i) left.push_back(Value::text("left " + std::to_string(i) + kPad));
    Row right;
    for (size_t i = 0; i < right_width; ++i) right.push_back(Value::text("right " + std::to_string(i) + kPad));
    std::vector<size_t> positions(rng() % 6);
    const bool sorted = rng() % 2 == 0;
    for (size_t& p : positions) p = rng() % (left_width + right_width);
    if (sorted) {
      std::sort(positions.begin(), positions.end());
      positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    }
    const JoinProjectionSplit split = split_output_projection(positions, left_width);
    const bool matched = rng() % 3 != 0;
    SCOPED_TRACE(::testing::PrintToString(positions) + " left " + std::to_string(left_width) +
                 (matched ? " matched" : " unmatched"));

    const Row want = picked(full_row(left, matched ? &right : nullptr, right_width), positions);
    EXPECT_EQ(text_of(project_matched_pair(left, right, split.picks)),
              text_of(picked(full_row(left, &right, right_width), positions)));
    Row unmatched_left(left_width);
    EXPECT_EQ(text_of(project_row_values(split.picks, right)),
              text_of(picked(full_row(unmatched_left, &right, right_width), positions)));
    // Last: the left row goes in with the capacity it was given.
    EXPECT_EQ(text_of(assemble_join_row(split, std::move(left), matched ? &right : nullptr)), text_of(want));
  }
}

}  // namespace
}  // namespace dz::sql
