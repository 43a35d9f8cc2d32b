// Long operator chains and deep trees on a small thread stack: a pool worker
// or an embedder's thread must get an answer or an error, never a crash.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "eval_harness.hpp"
#include "small_stack.hpp"

namespace dz::sql {
namespace {

using testing::Harness;
using test_threads::on_stack_of;

// `first` followed by `count - 1` times " op term".
std::string chain(const std::string& first, const std::string& op, const std::string& term, size_t count) {
  std::string out = first;
  out.reserve(count * (op.size() + term.size() + 2));
  for (size_t i = 1; i < count; ++i) out += " " + op + " " + term;
  return out;
}

TEST(DeepExpression, HundredThousandTermChainsOnASmallStack) {
  constexpr size_t n = 100000;
  const struct {
    std::string sql;
    std::string expected;
  } cases[] = {
      {chain("1", "+", "1", n), "integer:100000"},
      {chain("100000", "-", "1", n), "integer:1"},
      {chain("1", "*", "1", n), "integer:1"},
      {chain("TRUE", "AND", "TRUE", n), "boolean:TRUE"},
      {chain("FALSE", "OR", "FALSE", n) + " OR TRUE", "boolean:TRUE"},
      {chain("TRUE", "=", "TRUE", n), "boolean:TRUE"},
      {chain("'a'", "||", "''", n), "text:a"},
      {chain("'{\"a\":1}'::JSONB", "||", "'{\"a\":1}'::JSONB", n), "jsonb:{\"a\":1}"},
      // AND still stops at a false left operand: the division never runs.
      {chain("1 = 0", "AND", "1 / 0 = 1", n), "boolean:FALSE"},
      // Operands run left to right: the first failing one is reported.
      {chain("1", "+", "1", n / 2) + " + 1 / 0 + 'x'::INTEGER" + chain("", "+", "1", n / 2),
       "error: division by zero"},
  };
  for (const auto& c : cases) {
    std::string got;
    on_stack_of(256 * 1024, [&] {
      Harness h;
      got = h.run(c.sql);
    });
    EXPECT_EQ(got, c.expected) << c.sql.substr(0, 60);
  }
}

// A tree that leans right (or nests any other way) is not a chain: it
// recurses once per level until the thread's stack runs short, and then
// fails with the nesting error. A pool thread's stack (here 2 MiB) holds a
// thousand levels.
TEST(DeepExpression, RightLeaningTreesStopAtTheStackCheck) {
  auto right_leaning = [](size_t depth) {
    Expr e(expr::Literal{Value::integer(1)});
    for (size_t i = 1; i < depth; ++i) {
      e = Expr(expr::BinaryOp{Box<Expr>(Expr(expr::Literal{Value::integer(1)})), BinaryOperator::Add,
                              Box<Expr>(std::move(e))});
    }
    return e;
  };
  const struct {
    size_t depth;
    std::string expected;
  } cases[] = {
      {256, "integer:256"},
      {1000, "integer:1000"},
      {100000, "error: unsupported: statement nested too deeply for the stack"},
  };
  for (const auto& c : cases) {
    const Expr e = right_leaning(c.depth);
    std::string got;
    on_stack_of(2 * 1024 * 1024, [&] {
      Harness h;
      got = testing::describe(h.eval(e));
    });
    EXPECT_EQ(got, c.expected) << c.depth;
  }
}

}  // namespace
}  // namespace dz::sql
