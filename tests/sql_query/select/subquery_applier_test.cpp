// The per-row subquery applier on its own: which slots it answers, the
// cache of prepared subqueries per distinct outer values, and the per-row
// memo of volatile subqueries with its identity checks.
#include <gtest/gtest.h>

#include "select_fixture.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/select/correlated_apply.hpp"

namespace dz::sql::select_test {
namespace {

Expr first_item(std::string_view sql) {
  Statement st = *parse_sql(sql, false);
  const SelectQuery& q = std::get<SelectQuery>(st.v);
  return **std::get<Box<SelectStmt>>(q.body.v)->columns.at(0).expr;
}

struct Harness {
  Schema schema;
  CteMap ctes;
  SourceScope scope;
  std::vector<SubqueryPlan> plans;
  int runs = 0;
  SubqueryRunner runner = [this](const SelectStmt&) -> Result<SubqueryResult, SqlError> {
    ++runs;
    return SubqueryResult{QueryResult{{"v"}, {{I(runs)}}}, {}};
  };

  explicit Harness(std::string_view sql) {
    ColumnDef x;
    x.name = "x";
    scope.add("t", std::span<const ColumnDef>(&x, 1));
    Expr e = first_item(sql);
    EXPECT_TRUE(extract_correlated_subqueries(e, plans, schema, &ctes, scope, 1, nullptr));
    EXPECT_TRUE(e.as<expr::InputRef>() != nullptr);
  }
  // The answer rendered: the value, "none" for a slot that is not the
  // applier's, or the error's text.
  std::string apply(const SubqueryApplier& a, uint64_t slot, const Row& row) {
    EvalSession session;
    session.row = row;
    auto r = a.slot_value(slot, session);
    if (!r) return r.error().display();
    return *r ? render(Row{**r}) : "none";
  }
};

TEST(SubqueryApplier, VolatileSubqueriesGiveOneValuePerRow) {
  Harness h("SELECT (SELECT random() + x)");
  ASSERT_EQ(h.plans.size(), 1u);
  EXPECT_TRUE(h.plans[0].memo_by_identity);
  EXPECT_FALSE(h.plans[0].key_cache_enabled);
  h.plans[0].identity_memo.assign(3, std::nullopt);
  const SubqueryApplier a(h.schema, &h.ctes, h.scope, 1, h.plans, h.runner, nullptr, 2);
  EXPECT_EQ(h.apply(a, 1, {I(7), N(), I(0)}), "1");
  EXPECT_EQ(h.apply(a, 1, {I(8), N(), I(0)}), "1");  // same identity: the first value
  EXPECT_EQ(h.apply(a, 1, {I(7), N(), I(1)}), "2");
  EXPECT_EQ(h.apply(a, 1, {I(7), N(), N()}), "3");   // the empty group's entry
  EXPECT_EQ(h.apply(a, 1, {I(9), N(), N()}), "3");
  EXPECT_EQ(h.runs, 3);
  EXPECT_EQ(h.apply(a, 0, {I(7), N(), I(0)}), "none");  // not the applier's slots
  EXPECT_EQ(h.apply(a, 2, {I(7), N(), I(0)}), "none");
  struct Bad {
    Row row;
    const char* error;
  } bad[] = {
      {{I(7), N(), I(3)}, "plan error: subquery row identity outside its statement"},
      {{I(7), N(), R(1.0)}, "plan error: missing subquery row identity"},
      {{I(7), N(), I(-1)}, "plan error: missing subquery row identity"},
      {{I(7), N()}, "plan error: missing subquery row identity"},
  };
  for (const Bad& b : bad) EXPECT_EQ(h.apply(a, 1, b.row), b.error) << render(b.row);
  h.plans[0].identity_memo.clear();
  EXPECT_EQ(h.apply(a, 1, {I(7), N(), N()}), "plan error: missing empty-group subquery slot");
}

TEST(SubqueryApplier, PreparedSubqueriesAreSharedByEqualOuterValues) {
  Harness h("SELECT (SELECT x * 2)");
  ASSERT_EQ(h.plans.size(), 1u);
  EXPECT_EQ(h.plans[0].captured, std::vector<size_t>{0});
  EXPECT_FALSE(h.plans[0].memo_by_identity);
  const SubqueryApplier a(h.schema, &h.ctes, h.scope, 1, h.plans, h.runner, nullptr);
  EXPECT_EQ(h.apply(a, 1, {I(7), N()}), "1");
  EXPECT_EQ(h.apply(a, 1, {I(7), I(5)}), "1");  // the slot's own value does not matter
  EXPECT_EQ(h.apply(a, 1, {N(), N()}), "2");
  EXPECT_EQ(h.apply(a, 1, {N(), N()}), "2");  // NULL keys are equal
  EXPECT_EQ(h.apply(a, 1, {R(7.0), N()}), "3");  // kind-exact: 7.0 is not 7
  EXPECT_EQ(h.runs, 3);
  EXPECT_EQ(h.apply(a, 1, {}), "plan error: captured input slot 0 is outside the row");
}

}  // namespace
}  // namespace dz::sql::select_test
