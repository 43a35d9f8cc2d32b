#include <gtest/gtest.h>

#include "eval_harness.hpp"
#include "sql/datetime/zones.hpp"
#include "sql/json/session.hpp"

namespace dz::sql {
namespace {

using testing::Harness;

datetime::TzHandle zone(const char* name) { return *parse_time_zone(name); }

// Answers an internal input slot by evaluating another expression under its
// own session, so an evaluation nests inside another.
class NestedSession : public SubqueryApplyFn {
 public:
  NestedSession(const EvalSession& inner, Expr e) : inner_(inner), e_(std::move(e)) {}
  Result<std::optional<Value>, SqlError> slot_value(uint64_t, const EvalSession&) const override {
    seen_zone = datetime_session_time_zone() ? datetime_session_time_zone()->name() : "";
    const EvalContext ctx{inner_};
    Value v = DZ_TRY(eval_expr_with_session(e_, ctx));
    seen_after = datetime_session_time_zone()->name();
    return std::optional<Value>(std::move(v));
  }
  mutable std::string seen_zone, seen_after;

 private:
  const EvalSession& inner_;
  Expr e_;
};

TEST(Session, NestedSessionsInstallAndRestore) {
  Harness h;
  EvalSession a;
  a.zone = zone("Asia/Tokyo");
  EvalSession b;
  b.zone = zone("America/New_York");
  NestedSession ok(b, *h.parse("LOCALTIME"));
  const Expr slot = expr::InputRef{0, std::nullopt};
  // Outer zone inside the apply call before the inner evaluation, inner zone
  // during it.
  set_statement_clock(1'704'110'400'000'000);  // 2024-01-01 12:00:00 UTC
  auto inner = eval_expr_with_session(slot, EvalContext{a, &ok});
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(testing::describe(*inner), "time:07:00:00");
  EXPECT_EQ(ok.seen_zone, "Asia/Tokyo");
  EXPECT_EQ(ok.seen_after, "Asia/Tokyo");
  EXPECT_FALSE(datetime_session_time_zone().has_value());
  EXPECT_FALSE(json_session_time_zone().has_value());
  // An error inside the inner session restores the outer one too.
  NestedSession bad(b, *h.parse("1/0"));
  const Expr sum = expr::BinaryOp{Box<Expr>(slot), BinaryOperator::Add, Box<Expr>(Expr(expr::Function{"LOCALTIME", {}, false, std::nullopt}))};
  auto r = eval_expr_with_session(sum, EvalContext{a, &bad});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "division by zero");
  EXPECT_FALSE(datetime_session_time_zone().has_value());
  set_statement_clock(std::nullopt);
}

TEST(Session, ZonelessSessionTouchesNoSlot) {
  Harness h;
  set_datetime_session_time_zone(zone("Europe/Paris"));
  EXPECT_EQ(h.run("1 + 1"), "integer:2");
  EXPECT_EQ(datetime_session_time_zone()->name(), "Europe/Paris");
  set_datetime_session_time_zone(std::nullopt);
}

TEST(Session, ClockIsStableAndTodayFollowsTheZone) {
  Harness h;
  h.session.zone = zone("Asia/Tokyo");
  // 2024-01-01 23:59:59.5 UTC is already 2 January in Tokyo.
  set_statement_clock(1'704'153'599'500'000);
  EXPECT_EQ(h.run("CURRENT_DATE"), "date:2024-01-02");
  EXPECT_EQ(h.run("DATE('now')"), "date:2024-01-02");
  EXPECT_EQ(h.run("LOCALTIMESTAMP"), "timestamp:2024-01-02 08:59:59.500000");
  const std::string first = h.run("NOW()");
  EXPECT_EQ(first, h.run("NOW()"));
  EXPECT_EQ(first, "timestamp:2024-01-01 23:59:59.500000");
  h.session.zone.reset();
  EXPECT_EQ(h.run("CURRENT_DATE"), "date:2024-01-01");
  set_statement_clock(std::nullopt);
}

TEST(Session, ClockRangeIsCheckedWithoutAborting) {
  Harness h;
  h.session.zone = zone("UTC");
  set_statement_clock(253'402'207'200'000'000);
  EXPECT_EQ(h.run("1"), "integer:1");
  set_statement_clock(-377'705'023'201'000'000);
  EXPECT_EQ(h.run("1"), "integer:1");
  set_statement_clock(253'402'207'200'000'001);
  EXPECT_EQ(h.run("1"), "error: invalid value: SQL statement clock must be a valid timestamp");
  EXPECT_FALSE(datetime_session_time_zone().has_value());
  EXPECT_FALSE(json_session_time_zone().has_value());
  set_statement_clock(std::nullopt);
}

TEST(Session, ScopeInstallsOnceForManyRows) {
  Harness h;
  EvalSession s;
  s.zone = zone("Asia/Kolkata");
  set_statement_clock(1'704'110'400'000'000);  // 2024-01-01 12:00:00 UTC
  const Expr e = *h.parse("LOCALTIME");
  {
    EvalSessionScope scope(s);
    ASSERT_FALSE(scope.error().has_value());
    EXPECT_EQ(datetime_session_time_zone()->name(), "Asia/Kolkata");
    EXPECT_TRUE(json_session_time_zone().has_value());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(testing::describe(eval_expr_with_session(e, EvalContext{s})), "time:17:30:00");
  }
  EXPECT_FALSE(datetime_session_time_zone().has_value());
  EXPECT_FALSE(json_session_time_zone().has_value());
  set_statement_clock(253'402'207'200'000'001);
  {
    EvalSessionScope scope(s);
    ASSERT_TRUE(scope.error().has_value());
    EXPECT_EQ(scope.error()->display(), "invalid value: SQL statement clock must be a valid timestamp");
    EXPECT_FALSE(datetime_session_time_zone().has_value());
  }
  set_statement_clock(std::nullopt);
}

TEST(Session, ExcludedAndTriggerRows) {
  Harness h;
  ColumnMap excluded(std::vector<ColumnMap::Column>{{"a", Collation::Binary}});
  const Row proposed = {Value::integer(7)};
  h.session.excluded_columns = &excluded;
  h.session.excluded_row = proposed;
  EXPECT_EQ(h.run("EXCLUDED.a"), "integer:7");
  EXPECT_EQ(testing::describe(h.eval(Expr(expr::QualifiedColumn{"excluded", "A"}))), "integer:7");
  ColumnMap trig(std::vector<ColumnMap::Column>{{"x", Collation::Binary}});
  const Row old_row = {Value::text("old")};
  h.session.trigger_columns = &trig;
  h.session.old_row = std::span<const Value>(old_row);
  EXPECT_EQ(h.run("OLD.x"), "text:old");
  EXPECT_EQ(h.run("NEW.x"), "null:NULL");
}

}  // namespace
}  // namespace dz::sql
