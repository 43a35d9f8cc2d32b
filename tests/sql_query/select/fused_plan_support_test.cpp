#include <gtest/gtest.h>

#include "sql/parser/convert/parse_sql.hpp"
#include "sql/schema/column_layout.hpp"
#include "sql/select/fused_plan_support.hpp"

namespace dz::sql {
namespace {

ColumnDef column(std::string name, DataType type, const char* default_sql = nullptr) {
  ColumnDef c;
  c.name = std::move(name);
  c.data_type = type;
  if (default_sql != nullptr) {
    c.default_expr = Box<Expr>(*parse_expression_sql(default_sql));
    c.default_sql = default_sql;
  }
  return c;
}

TableSchema table() {
  TableSchema t;
  t.name = "t";
  t.columns = {column("id", ValueKind::Integer), column("x", ValueKind::Integer, "0"),
               column("r", ValueKind::Real), column("n", ValueKind::Timestamp, "now()"),
               column("s", ValueKind::Text, "'a'")};
  for (size_t i = 0; i < t.columns.size(); ++i) t.columns[i].position = static_cast<uint16_t>(i);
  t.primary_key = {0};
  return *build_column_layout(std::move(t));
}

using K = FusedAggregateKind;

TEST(FusedPlanSupport, DefaultsLocationsAndMergeability) {
  const TableSchema t = table();
  EXPECT_EQ(column_default_constant(t, 0, nullptr).kind, ColumnDefault::Kind::None);
  const ColumnDefault zero = column_default_constant(t, 1, nullptr);
  ASSERT_EQ(zero.kind, ColumnDefault::Kind::Constant);
  EXPECT_EQ(zero.value.as_integer(), 0);
  EXPECT_EQ(column_default_constant(t, 3, nullptr).kind, ColumnDefault::Kind::Unusable);

  const std::vector<K> kinds = {K::CountStar, K::Sum, K::Max};
  const std::vector<size_t> columns = {0, 0, 1};
  const auto locations = locate_aggregate_arguments(kinds, columns, t);
  ASSERT_EQ(locations.size(), 3u);
  EXPECT_EQ(locations[0].source, ArgumentLocation::Source::None);
  EXPECT_EQ(locations[1].source, ArgumentLocation::Source::KeyPart);
  EXPECT_EQ(locations[1].index, 0u);
  EXPECT_EQ(locations[2].source, ArgumentLocation::Source::ValueSlot);

  const auto defaults = collect_argument_defaults(locations, t, nullptr);
  ASSERT_TRUE(defaults);
  EXPECT_FALSE((*defaults)[0]);
  EXPECT_FALSE((*defaults)[1]);
  ASSERT_TRUE((*defaults)[2]);
  EXPECT_EQ((*defaults)[2]->as_integer(), 0);
  const std::vector<size_t> on_now = {3};
  const std::vector<K> max_only = {K::Max};
  EXPECT_FALSE(collect_argument_defaults(locate_aggregate_arguments(max_only, on_now, t), t, nullptr));

  struct Case {
    std::vector<K> kinds;
    std::vector<size_t> columns;
    bool unmergeable;
  } cases[] = {
      {{K::CountStar, K::Count}, {0, 2}, false},
      {{K::Sum}, {1}, false},
      {{K::Sum}, {2}, true},
      {{K::Avg}, {1}, true},
      {{K::Min}, {2}, true},
      {{K::Max, K::Min}, {4, 1}, false},
  };
  for (const Case& c : cases) {
    const std::vector<std::optional<Value>> none(c.kinds.size());
    EXPECT_EQ(has_unmergeable_aggregate(c.kinds, c.columns, none, t), c.unmergeable);
  }
  const std::vector<std::optional<Value>> real_default = {Value::real(1.5)};
  EXPECT_TRUE(has_unmergeable_aggregate(std::vector<K>{K::Sum}, std::vector<size_t>{1}, real_default, t));
}

}  // namespace
}  // namespace dz::sql
