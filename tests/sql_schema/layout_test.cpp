#include <gtest/gtest.h>

#include "sql/schema/column_layout.hpp"
#include "test_support.hpp"

namespace dz::sql {
namespace {

using testing::column;

TableSchema parts(size_t columns, std::vector<uint16_t> pk, std::vector<uint16_t> dropped) {
  TableSchema t;
  t.name = "t";
  for (size_t i = 0; i < columns; ++i) {
    t.columns.push_back(column("c" + std::to_string(i), ValueKind::Integer));
    t.columns.back().position = static_cast<uint16_t>(i);
  }
  t.primary_key = std::move(pk);
  t.dropped_positions = std::move(dropped);
  return t;
}

TEST(ColumnLayout, AddAndDropKeepPhysicalPositions) {
  auto abc = build_column_layout(parts(3, {0}, {}));
  ASSERT_TRUE(abc);
  EXPECT_EQ(abc->value_columns, (std::vector<size_t>{1, 2}));
  EXPECT_EQ(abc->physical_to_logical, (std::vector<std::optional<size_t>>{1, 2}));
  EXPECT_EQ(abc->value_physical_positions, (std::vector<uint16_t>{0, 1}));

  // DROP COLUMN b: columns (a, c), slot 0 dropped.
  auto ac = build_column_layout(parts(2, {0}, {0}));
  ASSERT_TRUE(ac);
  EXPECT_EQ(ac->value_columns, (std::vector<size_t>{1}));
  EXPECT_EQ(ac->physical_to_logical, (std::vector<std::optional<size_t>>{std::nullopt, 1}));
  EXPECT_EQ(ac->value_physical_positions, (std::vector<uint16_t>{1}));

  // Then ADD COLUMN d.
  auto acd = build_column_layout(parts(3, {0}, {0}));
  ASSERT_TRUE(acd);
  EXPECT_EQ(acd->value_columns, (std::vector<size_t>{1, 2}));
  EXPECT_EQ(acd->value_physical_positions, (std::vector<uint16_t>{1, 2}));

  auto keyless = build_column_layout(parts(3, {}, {}));
  ASSERT_TRUE(keyless);
  EXPECT_EQ(keyless->value_columns, (std::vector<size_t>{0, 1, 2}));
}

TEST(ColumnLayout, LimitsAndDroppedPositionChecks) {
  struct Case {
    size_t columns;
    std::vector<uint16_t> dropped;
  };
  for (const Case& c : {Case{3, {3, 3}}, Case{4, {4, 2}}, Case{4, {5}}}) {
    auto r = build_column_layout(parts(c.columns, {}, c.dropped));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid value: invalid dropped physical column positions");
  }
  TableSchema ok = parts(32767, {}, {});
  EXPECT_TRUE(check_physical_column_count(ok));
  TableSchema wide = parts(32767, {}, {32767});
  EXPECT_TRUE(build_column_layout(wide));
  EXPECT_EQ(check_physical_column_count(wide).error().display(),
            "invalid value: encoded row exceeds 32767 physical columns");
  EXPECT_TRUE(build_column_layout(parts(65535, {}, {})));
  EXPECT_EQ(build_column_layout(parts(65536, {}, {})).error().display(),
            "invalid value: schema exceeds 65535 logical columns");
}

TEST(TableSchemaNames, ColumnResolutionFoldsAsciiOnly) {
  TableSchema t = testing::make_table(
      "t", {column("id", ValueKind::Integer), column("Name", ValueKind::Text), column("NAME", ValueKind::Text),
            column("\xC3\x89t\xC3\xA9", ValueKind::Text)},
      {0});
  std::vector<std::string> names = {"ID", "name"};
  EXPECT_EQ(*t.column_index(names), (std::vector<uint16_t>{0, 1}));
  std::vector<std::string> accented = {"\xC3\xA9t\xC3\xA9"};
  EXPECT_EQ(t.column_index(accented).error().display(), "column '\xC3\xA9t\xC3\xA9' not found");
  EXPECT_TRUE(t.column_index(std::span<const std::string>())->empty());
}

}  // namespace
}  // namespace dz::sql
