// Default result column names.
#include <gtest/gtest.h>

#include "sql/parser/output_name.hpp"

namespace dz::sql {
namespace {

Expr lit(int64_t n) { return expr::Literal{Value::integer(n)}; }
Expr col(std::string name) { return expr::Column{std::move(name)}; }
Expr bin(Expr l, BinaryOperator op, Expr r) { return expr::BinaryOp{Box<Expr>(std::move(l)), op, Box<Expr>(std::move(r))}; }

TEST(OutputName, Table) {
  struct Case {
    Expr e;
    const char* name;
  };
  std::vector<Case> cases;
  cases.push_back({bin(col("a"), BinaryOperator::Add, lit(1)), "a + 1"});
  cases.push_back({bin(col("a"), BinaryOperator::NotEq, col("b")), "a <> b"});
  cases.push_back({bin(col("j"), BinaryOperator::JsonPathMatchTz, col("p")), "j @@_tz p"});
  cases.push_back({bin(col("v"), BinaryOperator::VectorInner, col("w")), "v <#> w"});
  cases.push_back({bin(col("a"), BinaryOperator::And, col("b")), "a AND b"});
  cases.push_back({expr::QualifiedColumn{"T", "a"}, "T.a"});
  cases.push_back({expr::CountStar{}, "COUNT(*)"});
  cases.push_back({expr::Function{"COUNT", {}, false, std::nullopt}, "COUNT(*)"});
  cases.push_back({expr::Function{"count", {}, false, std::nullopt}, "count()"});
  cases.push_back({expr::Function{"COUNT", {col("a")}, true, std::nullopt}, "COUNT(DISTINCT a)"});
  cases.push_back({expr::Function{"SUM", {col("x")}, false,
                                  Box<Expr>(bin(col("x"), BinaryOperator::Gt, lit(0)))},
                   "SUM(x) FILTER (WHERE x > 0)"});
  cases.push_back({expr::Function{"F", {col("a"), lit(2)}, false, std::nullopt}, "F(a, 2)"});
  cases.push_back({expr::WindowFunction{"ROW_NUMBER", {}, WindowSpec{}}, "ROW_NUMBER()"});
  cases.push_back({expr::WindowFunction{"LAG", {col("x"), lit(1)}, WindowSpec{}}, "LAG(x, 1)"});
  cases.push_back({expr::UnaryOp{UnaryOperator::Neg, Box<Expr>(col("a"))}, "?"});
  cases.push_back({expr::Cast{Box<Expr>(col("a")), DataType(ValueKind::Text)}, "?"});
  cases.push_back({expr::Parameter{1}, "?"});
  cases.push_back({expr::Case{}, "?"});
  cases.push_back({bin(expr::Parameter{1}, BinaryOperator::Mul, lit(2)), "? * 2"});
  cases.push_back({expr::Literal{Value::text("x y")}, "x y"});
  cases.push_back({expr::Literal{Value()}, "NULL"});
  cases.push_back({expr::Literal{Value::boolean(false)}, "FALSE"});
  cases.push_back({lit(-7), "-7"});
  for (const auto& c : cases) EXPECT_EQ(expr_output_name(c.e), c.name);
}

TEST(OutputName, LongChain) {
  Expr e = lit(1);
  for (int i = 0; i < 100000; ++i) e = bin(std::move(e), BinaryOperator::Add, lit(1));
  std::string name = expr_output_name(e);
  EXPECT_EQ(name.size(), 1 + 100000 * 4u);
  EXPECT_EQ(name.substr(0, 9), "1 + 1 + 1");
}

}  // namespace
}  // namespace dz::sql
