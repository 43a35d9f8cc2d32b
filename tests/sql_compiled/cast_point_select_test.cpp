// A point SELECT whose list casts columns (`CAST(metadata AS TEXT)`) is
// answered by the compiled key lookup, its list and any condition beside the
// key evaluated as the general executor does: same rows, names and errors.
#include "sql_compiled/compiled_fixture.hpp"

namespace dz::sql::testing {
namespace {

class CastPointSelectTest : public UncachedCompiledTest {
 protected:
  void SetUp() override {
    UncachedCompiledTest::SetUp();
    exec("CREATE TABLE r (id INTEGER PRIMARY KEY, name TEXT, meta JSONB, at TIMESTAMPTZ, n INTEGER)");
    exec("INSERT INTO r VALUES (1, 'a', '{\"k\": [1, 2.50, \"x\"]}', '2024-03-01 12:00:00+00', 7), "
         "(2, '12', NULL, NULL, NULL), (3, 'c', '\"s\"', '1999-12-31 23:30:00-05', -1)");
  }
};

TEST_F(CastPointSelectTest, KeyLookupAnswersAndMatchesTheGeneralRoad) {
  struct Case {
    const char* sql;
    std::vector<Value> params;
    bool compiled;  // answered by the key lookup
  };
  const Case cases[] = {
      {"SELECT name, CAST(meta AS TEXT) FROM r WHERE id = $1", {Value::integer(1)}, true},
      {"SELECT name, CAST(meta AS TEXT) FROM r WHERE id = $1", {Value::integer(2)}, true},
      {"SELECT name, CAST(meta AS TEXT) FROM r WHERE id = $1", {Value::integer(9)}, true},
      {"SELECT CAST(meta AS TEXT) AS m, id, * FROM r WHERE id = 3", {}, true},
      {"SELECT CAST(at AS TEXT), CAST(n AS TEXT) FROM r WHERE id = $1", {Value::integer(1)}, true},
      {"SELECT CAST(CAST(name AS INTEGER) AS TEXT), CAST('5' AS INTEGER) FROM r WHERE id = 2", {}, true},
      // A cast that fails on the row found fails alike.
      {"SELECT CAST(name AS INTEGER) FROM r WHERE id = 1", {}, true},
      // Conditions beside the key are tested on the row the lookup finds.
      {"SELECT CAST(name AS INTEGER) FROM r WHERE id = 1 AND n = 0", {}, true},
      {"SELECT CAST(name AS INTEGER) FROM r WHERE id = 2 AND n IS NULL", {}, true},
      {"SELECT CAST(meta AS TEXT), n FROM r WHERE n = $2 AND id = $1 AND (at IS NULL OR at > $3)",
       {Value::integer(1), Value::integer(7), Value::text("2020-01-01 00:00:00+00")}, true},
      {"SELECT CAST(meta AS TEXT), n FROM r WHERE n = $2 AND id = $1 AND (at IS NULL OR at > $3)",
       {Value::integer(1), Value::integer(7), Value::text("2025-01-01 00:00:00+00")}, true},
      {"SELECT CAST(meta AS TEXT) FROM r WHERE id = $1 AND (at IS NULL OR at > $2)",
       {Value::integer(2), Value::text("2025-01-01 00:00:00+00")}, true},
      {"SELECT CAST(meta AS TEXT) FROM r WHERE id = $1 AND n > 0", {Value::integer(9)}, true},
      // A condition that fails on the row found fails alike; on no row it
      // is never evaluated.
      {"SELECT CAST(n AS TEXT) FROM r WHERE id = 1 AND CAST(name AS INTEGER) = 1", {}, true},
      {"SELECT CAST(n AS TEXT) FROM r WHERE id = 9 AND CAST(name AS INTEGER) = 1", {}, true},
      // Not a key lookup (the key fixed twice, a name the table lacks, a
      // qualified name, a subquery, no key), or more than casts: the general
      // road.
      {"SELECT CAST(name AS INTEGER) FROM r WHERE id = 1 AND id = 1", {}, false},
      {"SELECT CAST(name AS TEXT) FROM r WHERE id = 1 AND nosuch = 0", {}, false},
      {"SELECT CAST(name AS TEXT) FROM r WHERE id = 1 AND r.n = 7", {}, false},
      {"SELECT CAST(name AS TEXT) FROM r WHERE id = 1 AND n IN (SELECT n FROM r)", {}, false},
      {"SELECT CAST(name AS TEXT) FROM r WHERE id = 1 OR n = 7", {}, false},
      {"SELECT CAST(meta AS TEXT) FROM r WHERE name = 'a'", {}, false},
      {"SELECT CAST(n + 1 AS TEXT) FROM r WHERE id = 1", {}, false},
      {"SELECT upper(CAST(n AS TEXT)) FROM r WHERE id = 1", {}, false},
  };
  const auto& lookups = compiled_counters().key_lookups;
  const auto& general = compiled_counters().general_runs;
  for (const Case& c : cases) {
    const std::string plain = render(plain_->execute_params(c.sql, c.params), true);
    const uint64_t lookups_before = read(lookups);
    const uint64_t general_before = read(general);
    EXPECT_EQ(render(compiled_->execute_params(c.sql, c.params), true), plain) << c.sql;
    EXPECT_EQ(read(lookups) - lookups_before, c.compiled ? 1u : 0u) << c.sql;
    EXPECT_EQ(read(general) - general_before, c.compiled ? 0u : 1u) << c.sql;
  }
  EXPECT_EQ(render(plain_->execute("SELECT CAST(name AS INTEGER) FROM r WHERE id = 1"), true).rfind("error: ", 0), 0u);
}

TEST_F(CastPointSelectTest, CastsAgreeInAnotherSessionZone) {
  const char* sql = "SELECT CAST(at AS TEXT) FROM r WHERE id = $1";
  const std::vector<Value> params{Value::integer(3)};
  EXPECT_EQ(render(compiled_->execute_params(sql, params), true), render(plain_->execute_params(sql, params), true));
  ASSERT_TRUE(compiled_->execute("SET TIME ZONE 'Asia/Tokyo'"));
  ASSERT_TRUE(plain_->execute("SET TIME ZONE 'Asia/Tokyo'"));
  EXPECT_EQ(render(compiled_->execute_params(sql, params), true), render(plain_->execute_params(sql, params), true));
}

}  // namespace
}  // namespace dz::sql::testing
