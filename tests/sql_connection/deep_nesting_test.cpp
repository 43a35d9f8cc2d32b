// Statements nested a thousand levels deep run through the parser, the
// conversion, the planner and the evaluator; deeper ones, and any depth on a
// thread whose stack is too small for it, fail with a nesting error instead
// of overflowing the stack.

#include <functional>
#include <string>

#include "connection_fixture.hpp"
#include "small_stack.hpp"

namespace dz::sql {
namespace {

using testing::ConnectionTest;
using test_threads::on_stack_of;

std::string repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * n);
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// `n` derived tables around t, each level `before` + the one inside +
// `after`.
std::string derived_nest(int n, std::string_view before, std::string_view after) {
  return "SELECT a FROM " + repeat(before, n) + "t" + repeat(after, n) + " AS s ORDER BY a";
}

// One nesting form: the statement `depth` levels deep and the answer it
// gives over t = {(1, 2), (2, 3)} (first column of every row, ';'-joined).
struct Form {
  const char* name;
  std::function<std::string(int depth)> sql;
  std::function<std::string(int depth)> answer;
};

const Form kForms[] = {
    {"parentheses", [](int n) { return "SELECT " + repeat("(", n) + "a" + repeat(")", n) + " FROM t ORDER BY a"; },
     [](int) { return std::string("1;2"); }},
    {"AND/OR groups",
     [](int n) {
       // Each level keeps the truth of the one inside: OR with a false term,
       // AND with a true one.
       std::string w;
       for (int i = 0; i < n; ++i) w += i % 2 ? "(b >= 0 AND " : "(b = -1 OR ";
       return "SELECT a FROM t WHERE " + w + "a = 1" + repeat(")", n);
     },
     [](int) { return std::string("1"); }},
    {"scalar subqueries",
     [](int n) { return "SELECT " + repeat("(SELECT ", n) + "max(a) FROM t" + repeat(")", n); },
     [](int) { return std::string("2"); }},
    {"IN subqueries",
     [](int n) { return repeat("SELECT a FROM t WHERE a IN (", n) + "SELECT 2" + repeat(")", n); },
     [](int) { return std::string("2"); }},
    {"CASE",
     [](int n) {
       return "SELECT " + repeat("CASE WHEN a = 0 THEN 0 ELSE ", n) + "a" + repeat(" END", n) + " FROM t ORDER BY a";
     },
     [](int) { return std::string("1;2"); }},
    {"NOT", [](int n) { return "SELECT a FROM t WHERE " + repeat("NOT ", 2 * (n / 2)) + "a = 1"; },
     [](int) { return std::string("1"); }},
    {"function calls", [](int n) { return "SELECT " + repeat("abs(", n) + "a" + repeat(")", n) + " FROM t ORDER BY a"; },
     [](int) { return std::string("1;2"); }},
    {"casts", [](int n) { return "SELECT a" + repeat("::INTEGER", n) + " FROM t ORDER BY a"; },
     [](int) { return std::string("1;2"); }},
    // Levels that merge into the one around them, and levels that stay
    // whole (grouped, limited, reading a WITH item of their own).
    {"derived tables", [](int n) { return derived_nest(n, "(SELECT a FROM ", " AS s)"); },
     [](int) { return std::string("1;2"); }},
    {"grouped derived tables",
     [](int n) { return derived_nest(n, "(SELECT max(a) AS a FROM ", " AS s GROUP BY a)"); },
     [](int) { return std::string("1;2"); }},
    {"limited derived tables",
     [](int n) { return derived_nest(n, "(SELECT a FROM ", " AS s ORDER BY a LIMIT 5)"); },
     [](int) { return std::string("1;2"); }},
    {"derived tables over WITH items",
     [](int n) { return derived_nest(n, "(WITH x AS (SELECT a FROM ", " AS s) SELECT a FROM x)"); },
     [](int) { return std::string("1;2"); }},
};

// The first column of every row, ';'-joined, or the error's display text.
std::string answer_of(Connection& c, const std::string& sql) {
  auto r = c.query_read_only(sql, {});
  if (!r) return "error: " + r.error().display();
  std::string out;
  for (const Row& row : r->rows) {
    if (!out.empty()) out += ';';
    out += row[0].is(ValueKind::Integer) ? std::to_string(row[0].as_integer()) : "?";
  }
  return out;
}

bool is_nesting_error(const std::string& got) {
  return got == "error: parse error: sql parser error: recursion limit exceeded" ||
         got == "error: unsupported: statement nested too deeply for the stack";
}

class DeepNesting : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    conn_ = open();
    ASSERT_NE(conn_, nullptr);
    ASSERT_EQ(run(*conn_, "CREATE TABLE t (a INTEGER PRIMARY KEY, b INTEGER)"), "ok");
    ASSERT_EQ(run(*conn_, "INSERT INTO t VALUES (1, 2), (2, 3)"), "ok");
  }
  std::unique_ptr<Connection> conn_;
};

// A thousand levels of every form answer on the stack a process's main
// thread gets by default (8 MiB), whether the text comes as a statement
// of its own, inside EXPLAIN or inside a view.
TEST_F(DeepNesting, AThousandLevelsAnswer) {
#if defined(__SANITIZE_ADDRESS__)
  // Sanitizer frames are several times larger: the same depth needs a
  // larger stack, which the stack check (tested below) makes safe to lack.
  constexpr size_t kStack = 256u << 20;
#else
  constexpr size_t kStack = 8u << 20;
#endif
  for (const Form& f : kForms) {
    const std::string sql = f.sql(1000);
    std::string got, again, explained, via_view;
    on_stack_of(kStack, [&] {
      got = answer_of(*conn_, sql);
      again = answer_of(*conn_, sql);
      explained = run(*conn_, "EXPLAIN " + sql);
      via_view = run(*conn_, "CREATE VIEW v AS " + sql);
      if (via_view == "ok") via_view = answer_of(*conn_, "SELECT * FROM v");
      run(*conn_, "DROP VIEW v");
    });
    EXPECT_EQ(got, f.answer(1000)) << f.name;
    EXPECT_EQ(again, f.answer(1000)) << f.name;
    EXPECT_EQ(explained, "ok") << f.name;
    EXPECT_EQ(via_view, f.answer(1000)) << f.name;
  }
}

// Past the parser's budget every form fails with the recursion-limit error,
// at once and however deep the text goes.
TEST_F(DeepNesting, PastTheLimitEveryFormFails) {
  for (const Form& f : kForms) {
    for (int depth : {5000, 100000}) {
      std::string got;
      on_stack_of(8u << 20, [&] { got = answer_of(*conn_, f.sql(depth)); });
      EXPECT_EQ(got, "error: parse error: sql parser error: recursion limit exceeded") << f.name << " " << depth;
    }
  }
}

// On smaller stacks (a pool worker, an embedder's thread) each depth gives
// the answer or the nesting error, never a crash, and the connection stays
// usable after the error.
TEST_F(DeepNesting, SmallStacksGetTheAnswerOrTheNestingError) {
  for (size_t stack : {size_t{256} << 10, size_t{1} << 20, size_t{2} << 20}) {
    for (const Form& f : kForms) {
      for (int depth : {10, 300, 1000, 3000}) {
        std::string got, after;
        on_stack_of(stack, [&] {
          got = answer_of(*conn_, f.sql(depth));
          after = answer_of(*conn_, "SELECT count(*) FROM t");
        });
        if (got != f.answer(depth))
          EXPECT_TRUE(is_nesting_error(got)) << f.name << " " << depth << " on " << stack << ": " << got;
        EXPECT_EQ(after, "2");
      }
    }
  }
}

}  // namespace
}  // namespace dz::sql
