// A key lookup whose WHERE is the key's equalities alone takes the row it
// finds without testing the WHERE; one with a condition beside the key tests
// it. Either way its answers are the general road's, for parameters of every
// kind against integer, text and real keys, single and composite: the row,
// no row, or the same error.
#include "sql/parser/debug_render.hpp"
#include "sql_compiled/compiled_fixture.hpp"

namespace dz::sql::testing {
namespace {

class ExactKeyLookupTest : public UncachedCompiledTest {
 protected:
  void SetUp() override {
    UncachedCompiledTest::SetUp();
    exec("CREATE TABLE k1 (id INTEGER PRIMARY KEY, v TEXT)");
    exec("INSERT INTO k1 VALUES (0, 'zero'), (1, 'one'), (2, 'two'), (-9223372036854775808, 'min')");
    exec("CREATE TABLE k2 (a INTEGER, b TEXT, v INTEGER, PRIMARY KEY (a, b))");
    exec("INSERT INTO k2 VALUES (1, 'x', 10), (1, '1', 11), (2, '', 20), (2, 'X', 21)");
    exec("CREATE TABLE k3 (r REAL PRIMARY KEY, v TEXT)");
    exec("INSERT INTO k3 VALUES (0.0, 'zero'), (1.0, 'one'), (2.5, 'two and a half')");
  }
};

TEST_F(ExactKeyLookupTest, AnswersAsTheGeneralRoad) {
  const std::vector<Value> values = {Value::integer(0),   Value::integer(1),    Value::integer(2),
                                     Value::integer(INT64_MIN),                  Value::text("1"),
                                     Value::text("x"),     Value::text("X"),     Value::text(""),
                                     Value::real(1.0),     Value::real(2.5),     Value::real(-0.0),
                                     Value::real(1.5),     Value::null(),        Value::boolean(true)};
  const char* single[] = {
      "SELECT v FROM k1 WHERE id = $1",
      "SELECT * FROM k1 WHERE $1 = id",
      "SELECT v FROM k1 WHERE id = $1 AND v <> 'one'",
      "SELECT v FROM k3 WHERE r = $1",
      "SELECT r, v FROM k3 WHERE r = $1 AND v IS NOT NULL",
  };
  const char* pair[] = {
      "SELECT v FROM k2 WHERE a = $1 AND b = $2",
      "SELECT * FROM k2 WHERE b = $2 AND a = $1",
      "SELECT v FROM k2 WHERE a = $1 AND b = $2 AND v > 10",
  };
  const auto& lookups = compiled_counters().key_lookups;
  const uint64_t before = read(lookups);
  for (const char* sql : single) {
    for (const Value& v : values) {
      const std::vector<Value> params{v};
      EXPECT_EQ(render(compiled_->execute_params(sql, params), true), render(plain_->execute_params(sql, params), true))
          << sql << " with " << debug_string(v);
    }
  }
  for (const char* sql : pair) {
    for (const Value& a : values) {
      for (const Value& b : values) {
        const std::vector<Value> params{a, b};
        EXPECT_EQ(render(compiled_->execute_params(sql, params), true),
                  render(plain_->execute_params(sql, params), true))
            << sql << " with " << debug_string(a) << ", " << debug_string(b);
      }
    }
  }
  // The key road answered the runs whose values make a key.
  EXPECT_GT(read(lookups) - before, 100u);
}

}  // namespace
}  // namespace dz::sql::testing
