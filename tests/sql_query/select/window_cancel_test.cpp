// A cancellation flag set while the window stage builds its sort: the key of
// every row is answered by a slot source that sets the flag at one chosen
// row, the last one included, so the flag is met by the key loop or by the
// sort's own polls, and the stage stops with the interrupted error.
#include <gtest/gtest.h>

#include <random>

#include "sql/select/output_columns.hpp"
#include "sql/select/window_sort.hpp"

namespace dz::sql {
namespace {

class TripAtRow final : public SubqueryApplyFn {
 public:
  TripAtRow(const CancelFlag& flag, size_t trip_at) : flag_(flag), trip_at_(trip_at) {}
  Result<std::optional<Value>, SqlError> slot_value(uint64_t, const EvalSession& session) const override {
    if (++calls_ == trip_at_) flag_.cancel();
    return std::optional<Value>(session.row[0]);
  }

 private:
  const CancelFlag& flag_;
  size_t trip_at_;
  mutable size_t calls_ = 0;
};

TEST(WindowSortCancel, AFlagSetAtAnyRowStopsTheSort) {
  std::mt19937_64 rng(15);
  std::vector<Row> rows;
  // Past one sort run of 1024, so the sort merges runs too.
  for (int i = 0; i < 5000; ++i) rows.push_back({Value::integer(static_cast<int64_t>(rng() % 100))});
  ColumnDef c;
  c.name = "k";
  const std::vector<ColumnDef> columns{c};
  const ColumnMap map = column_map_of(columns);
  WindowSpec spec;
  OrderByItem by;
  by.expr = Box<Expr>(Expr{expr::InputRef{0, std::nullopt}});
  spec.order_by.push_back(std::move(by));
  const WindowSpec* specs[] = {&spec};
  for (size_t trip_at : {size_t{1}, size_t{300}, size_t{4999}, size_t{5000}, size_t{5001}}) {
    const CancelFlag flag = CancelFlag::make();
    const TripAtRow apply(flag, trip_at);
    auto plan = plan_window_sorts(specs, map, &flag);
    ASSERT_TRUE(plan);
    auto sort = build_window_sort(*plan, 0, spec, rows, WindowEvalEnv{map, &flag, &apply});
    if (trip_at > rows.size()) {
      ASSERT_TRUE(sort) << sort.error().display();
      const std::vector<uint64_t>& p = (*sort)->permutation;
      for (size_t i = 1; i < p.size(); ++i) {
        const int64_t a = rows[p[i - 1]][0].as_integer(), b = rows[p[i]][0].as_integer();
        ASSERT_TRUE(a < b || (a == b && p[i - 1] < p[i])) << i;
      }
      continue;
    }
    ASSERT_FALSE(sort) << trip_at;
    EXPECT_EQ(sort.error().display(), "storage error: the operation was cancelled") << trip_at;
  }
}

}  // namespace
}  // namespace dz::sql
