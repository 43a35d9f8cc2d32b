#include <gtest/gtest.h>

#include "sql/parser/convert/parse_sql.hpp"
#include "sql/select/expr_properties.hpp"

namespace dz::sql {
namespace {

TEST(ExprProperties, RowIndependence) {
  struct Case {
    const char* expr;
    bool independent;
  } cases[] = {
      {"1 + $1", true},
      {"CAST('5' AS INTEGER)", true},
      {"UPPER('a')", true},
      {"DATE('2024-01-01')", true},
      {"SUM(1)", true},
      {"5 = ANY(ARRAY[1, 2])", true},
      {"1 IN (1, 2)", true},
      {"a + 1", false},
      {"COUNT(*)", false},
      {"NOW()", false},
      {"RANDOM()", false},
      {"DATE($1)", false},
      {"DATE(a)", false},
      {"a IN (1, 2)", false},
      {"a IN (SELECT 1)", false},
      {"5 = ANY(SELECT 1)", false},
      {"'{\"a\":1}'::jsonb @? '$.a'", true},
      {"a @? '$.a'", false},
      {"'{\"a\":1}'::jsonb @?_tz '$.a'", false},
  };
  for (const Case& c : cases) {
    auto e = parse_expression_sql(c.expr);
    ASSERT_TRUE(e) << c.expr << ": " << e.error().display();
    EXPECT_EQ(expr_is_row_independent(*e), c.independent) << c.expr;
  }
}

TEST(ExprProperties, IndexKeyColumnsSkipExpressions) {
  std::vector<IndexKeyItem> keys;
  keys.push_back(ColumnKey{0, Collation::Binary});
  keys.push_back(ExpressionKey{Box<Expr>(Expr(expr::Literal{Value::integer(1)})), "lower(b)"});
  keys.push_back(ColumnKey{2, Collation::NoCase});
  EXPECT_EQ(index_key_columns(keys), (std::vector<uint16_t>{0, 2}));
}

}  // namespace
}  // namespace dz::sql

#include "sql/select/window_stage.hpp"

namespace dz::sql {
namespace {

TEST(AggregateExtraction, CallsBecomeSlotsAfterTheRow) {
  struct Case {
    const char* expr;
    size_t calls;
  } cases[] = {
      {"SUM(a) + 1", 1},
      {"COUNT(*) * MAX(a)", 2},
      {"SUM(a) OVER ()", 0},
      {"a + 1", 0},
  };
  const ColumnMap none;
  for (const Case& c : cases) {
    auto e = parse_expression_sql(c.expr);
    ASSERT_TRUE(e) << c.expr;
    std::vector<Expr> calls;
    extract_aggregate_calls(*e, calls, 3, none);
    EXPECT_EQ(calls.size(), c.calls) << c.expr;
    if (c.calls > 0) {
      const auto* op = e->as<expr::BinaryOp>();
      ASSERT_NE(op, nullptr) << c.expr;
      const auto* slot = op->left->as<expr::InputRef>();
      ASSERT_NE(slot, nullptr) << c.expr;
      EXPECT_EQ(slot->index, 3u);
    }
  }
}

}  // namespace
}  // namespace dz::sql
