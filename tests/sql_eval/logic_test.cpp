#include <gtest/gtest.h>

#include <random>

#include "eval_harness.hpp"
#include "sql/eval/binary_op.hpp"

namespace dz::sql {
namespace {

using testing::Harness;

TEST(Logic, ThreeValuedCases) {
  Harness h;
  const testing::Case cases[] = {
      {"1 IN (2, NULL)", "null:NULL"},
      {"1 IN (1, NULL)", "boolean:TRUE"},
      {"1 NOT IN (2, NULL)", "null:NULL"},
      {"5 BETWEEN NULL AND 1", "boolean:FALSE"},
      {"5 BETWEEN NULL AND 10", "null:NULL"},
      {"5 NOT BETWEEN 1 AND 10", "boolean:FALSE"},
      {"COALESCE(NULL, 1, 1/0)", "integer:1"},
      {"CASE WHEN 'abc' THEN 1 ELSE 2 END", "integer:1"},
      {"CASE WHEN 0 THEN 1 ELSE 2 END", "integer:2"},
      {"CASE NULL WHEN NULL THEN 1 ELSE 2 END", "integer:2"},
      {"1 = ALL (ARRAY[1, NULL])", "null:NULL"},
      {"2 = ALL (ARRAY[1, NULL])", "boolean:FALSE"},
      {"1 = ANY (ARRAY[NULL, 1])", "boolean:TRUE"},
      {"NULL = ANY (ARRAY[1])", "null:NULL"},
      {"NULL IS DISTINCT FROM NULL", "boolean:FALSE"},
      {"1 IS DISTINCT FROM NULL", "boolean:TRUE"},
      {"NOT 0", "boolean:TRUE"},
      {"NOT 7", "boolean:FALSE"},
      {"NOT 'x'", "error: type mismatch: expected BOOLEAN, got TEXT"},
      {"NULL IS NULL", "boolean:TRUE"},
      {"0 OR 5", "boolean:TRUE"},
      {"NULL AND TRUE", "null:NULL"},
      {"NULL OR TRUE", "boolean:TRUE"},
      {"1 = 1.0", "boolean:TRUE"},
      {"1 < 'a'", "boolean:TRUE"},
      {"NULL = NULL", "null:NULL"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.run(c.sql), c.expected) << c.sql;
}

TEST(Logic, ParameterCountMismatch) {
  Harness h;
  h.params = {Value::integer(1), Value::integer(2)};
  EXPECT_EQ(h.run("$2"), "integer:2");
  EXPECT_EQ(h.run("$3"), "error: parameter count mismatch: expected 3, got 2");
  h.params.clear();
  set_thread_parameters({Value::text("slot")});
  EXPECT_EQ(h.run("$1"), "text:slot");
  set_thread_parameters({});
}

TEST(Logic, AndStopsAtFalseOrStillEvaluatesBoth) {
  Harness h;
  const testing::Case cases[] = {
      {"0 AND 1/0", "boolean:FALSE"},
      {"FALSE AND 1/0", "boolean:FALSE"},
      {"1/0 AND FALSE", "error: division by zero"},
      {"NULL AND 1/0", "error: division by zero"},
      {"TRUE OR 1/0", "error: division by zero"},
      {"'x' AND FALSE", "error: type mismatch: expected BOOLEAN, got TEXT"},
      {"2 AND 'x'", "error: type mismatch: expected BOOLEAN, got TEXT"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.run(c.sql), c.expected) << c.sql;
}

// Random AND/OR/NOT trees over TRUE, FALSE, NULL, 0 and 1 against a small
// Kleene reference (nullopt = unknown).
std::optional<bool> kleene_and(std::optional<bool> a, std::optional<bool> b) {
  if (a == false || b == false) return false;
  if (a && b) return true;
  return std::nullopt;
}
std::optional<bool> kleene_or(std::optional<bool> a, std::optional<bool> b) {
  if (a == true || b == true) return true;
  if (a && b) return false;
  return std::nullopt;
}

struct Tree {
  std::string sql;
  std::optional<bool> truth;
};

Tree random_tree(std::mt19937_64& rng, int depth) {
  if (depth == 0 || rng() % 3 == 0) {
    static const Tree kLeaves[] = {{"TRUE", true}, {"FALSE", false}, {"NULL", std::nullopt}, {"0", false}, {"1", true}};
    return kLeaves[rng() % 5];
  }
  switch (rng() % 3) {
    case 0: {
      Tree t = random_tree(rng, depth - 1);
      return {"(NOT " + t.sql + ")", t.truth ? std::optional<bool>(!*t.truth) : std::nullopt};
    }
    case 1: {
      Tree a = random_tree(rng, depth - 1), b = random_tree(rng, depth - 1);
      return {"(" + a.sql + " AND " + b.sql + ")", kleene_and(a.truth, b.truth)};
    }
    default: {
      Tree a = random_tree(rng, depth - 1), b = random_tree(rng, depth - 1);
      return {"(" + a.sql + " OR " + b.sql + ")", kleene_or(a.truth, b.truth)};
    }
  }
}

TEST(Logic, RandomTreesMatchKleeneReference) {
  Harness h;
  std::mt19937_64 rng(20261214);
  for (int i = 0; i < 2000; ++i) {
    const Tree t = random_tree(rng, 5);
    auto r = h.eval(t.sql);
    ASSERT_TRUE(r.has_value()) << t.sql << ": " << r.error().display();
    // A bare leaf keeps its own kind (0, 1); operators give BOOLEAN or NULL.
    std::optional<bool> got;
    if (r->is(ValueKind::Boolean)) got = r->as_bool();
    if (r->is(ValueKind::Integer)) got = r->as_integer() != 0;
    EXPECT_EQ(got, t.truth) << t.sql;
  }
}

TEST(Logic, NaNEqualsItselfInEveryEquality) {
  Harness h;
  EXPECT_EQ(h.run("CAST('nan' AS REAL) = CAST('nan' AS REAL)"), "boolean:TRUE");
  EXPECT_TRUE(value_eq(Value::real(NAN), Value::real(-NAN)));
  EXPECT_TRUE(value_eq(Value::integer(1), Value::real(1.0)));
  EXPECT_FALSE(value_eq(Value::interval(1, 0, 0), Value::interval(0, 30, 0)));
  EXPECT_TRUE(value_eq(Value::null(), Value::null()));
  EXPECT_FALSE(value_eq(Value::text("a"), Value::json("a")));
}

}  // namespace
}  // namespace dz::sql

namespace dz::sql {
namespace {

Expr in_set(Value probe, std::vector<Value> members, uint8_t families, bool has_null, bool negated,
            Collation collation = Collation::Binary) {
  expr::InSet s;
  s.expr = Box<Expr>(Expr(expr::Literal{std::move(probe)}));
  for (Value& m : members) s.values.insert(std::move(m));
  s.families.bits = families;
  s.has_null = has_null;
  s.negated = negated;
  s.collation = collation;
  return Expr(std::move(s));
}

TEST(InSet, HashProbeKindScansAndCollation) {
  testing::Harness h;
  auto run = [&](Expr e) { return testing::describe(h.eval(e)); };
  EXPECT_EQ(run(in_set(Value::integer(2), {Value::integer(1), Value::real(2.0)}, 32, false, false)), "boolean:TRUE");
  EXPECT_EQ(run(in_set(Value::integer(3), {Value::integer(1)}, 32, true, false)), "null:NULL");
  EXPECT_EQ(run(in_set(Value::integer(3), {Value::integer(1)}, 32, false, true)), "boolean:TRUE");
  EXPECT_EQ(run(in_set(Value::null(), {}, 0, false, true)), "boolean:TRUE");
  EXPECT_EQ(run(in_set(Value::null(), {Value::integer(1)}, 32, false, false)), "null:NULL");
  // A DATE member equals the INTEGER day number only through the scan the
  // family bit asks for.
  EXPECT_EQ(run(in_set(Value::integer(10), {Value::date(10)}, 1, false, false)), "boolean:TRUE");
  EXPECT_EQ(run(in_set(Value::integer(10), {Value::date(10)}, 0, false, false)), "boolean:FALSE");
  EXPECT_EQ(run(in_set(Value::interval(0, 30, 0), {Value::interval(1, 0, 0)}, 8, false, false)), "boolean:TRUE");
  EXPECT_EQ(run(in_set(Value::text("ABC"), {Value::text("abc")}, 16, false, false, Collation::NoCase)), "boolean:TRUE");
  EXPECT_EQ(run(in_set(Value::text("ABC"), {Value::text("abc")}, 16, false, false)), "boolean:FALSE");
}

TEST(Quantified, ErrorsAndEmptyArrays) {
  testing::Harness h;
  EXPECT_EQ(h.run("NULL = ANY (ARRAY[])"), "boolean:FALSE");
  EXPECT_EQ(h.run("NULL = ALL (ARRAY[])"), "boolean:TRUE");
  expr::Quantified q;
  q.left = Box<Expr>(Expr(expr::Function{"NOW", {}, false, std::nullopt}));
  q.op = BinaryOperator::Add;
  q.right.kind = QuantifiedOperand::Kind::Array;
  q.right.array = Box<Expr>(Expr(expr::Literal{Value::integer(5)}));
  EXPECT_EQ(testing::describe(h.eval(Expr(q))), "error: unsupported: ANY/ALL comparison op Add");
  q.op = BinaryOperator::Eq;
  q.left = Box<Expr>(Expr(expr::Literal{Value::integer(5)}));
  EXPECT_EQ(testing::describe(h.eval(Expr(q))), "error: type mismatch: expected ARRAY, got INTEGER");
}

}  // namespace
}  // namespace dz::sql

namespace dz::sql {
namespace {

TEST(Nodes, ThoseThatMustNotReachTheEvaluator) {
  testing::Harness h;
  h.set_columns({{"a", Collation::Binary}}, {Value::integer(1)});
  EXPECT_EQ(testing::describe(h.eval(Expr(expr::CountStar{}))),
            "error: unsupported: COUNT(*) in non-aggregate context");
  EXPECT_EQ(h.run("EXISTS (SELECT 1)"), "error: unsupported: subquery not materialized (internal error)");
  EXPECT_EQ(testing::describe(h.eval(Expr(expr::InputRef{0, std::nullopt}))), "integer:1");
  const std::string past = testing::describe(h.eval(Expr(expr::InputRef{3, std::nullopt})));
  EXPECT_NE(past.find("internal input slot 3 is outside the execution row"), std::string::npos) << past;
  EXPECT_EQ(testing::describe(h.eval(Expr(expr::TypedNullRecord{"t"}))), "null:NULL");
}

}  // namespace
}  // namespace dz::sql
