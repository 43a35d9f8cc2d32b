// A point SELECT whose list casts columns (`CAST(metadata AS TEXT)`) is
// answered by the compiled key lookup, its list and any condition beside the
// key evaluated as the general executor does: same rows, names and errors.
// A list whose casts are text casts of columns keeps the compiled scans and
// their ordered form too, with the same answers.
#include <random>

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
  enum Road { kKey, kScan, kGeneral };
  struct Case {
    const char* sql;
    std::vector<Value> params;
    Road road;  // the key lookup, another compiled scan, or the general road
  };
  const Case cases[] = {
      {"SELECT name, CAST(meta AS TEXT) FROM r WHERE id = $1", {Value::integer(1)}, kKey},
      {"SELECT name, CAST(meta AS TEXT) FROM r WHERE id = $1", {Value::integer(2)}, kKey},
      {"SELECT name, CAST(meta AS TEXT) FROM r WHERE id = $1", {Value::integer(9)}, kKey},
      {"SELECT CAST(meta AS TEXT) AS m, id, * FROM r WHERE id = 3", {}, kKey},
      {"SELECT CAST(at AS TEXT), CAST(n AS TEXT) FROM r WHERE id = $1", {Value::integer(1)}, kKey},
      {"SELECT CAST(CAST(name AS INTEGER) AS TEXT), CAST('5' AS INTEGER) FROM r WHERE id = 2", {}, kKey},
      // A cast that fails on the row found fails alike.
      {"SELECT CAST(name AS INTEGER) FROM r WHERE id = 1", {}, kKey},
      // Conditions beside the key are tested on the row the lookup finds.
      {"SELECT CAST(name AS INTEGER) FROM r WHERE id = 1 AND n = 0", {}, kKey},
      {"SELECT CAST(name AS INTEGER) FROM r WHERE id = 2 AND n IS NULL", {}, kKey},
      {"SELECT CAST(meta AS TEXT), n FROM r WHERE n = $2 AND id = $1 AND (at IS NULL OR at > $3)",
       {Value::integer(1), Value::integer(7), Value::text("2020-01-01 00:00:00+00")}, kKey},
      {"SELECT CAST(meta AS TEXT), n FROM r WHERE n = $2 AND id = $1 AND (at IS NULL OR at > $3)",
       {Value::integer(1), Value::integer(7), Value::text("2025-01-01 00:00:00+00")}, kKey},
      {"SELECT CAST(meta AS TEXT) FROM r WHERE id = $1 AND (at IS NULL OR at > $2)",
       {Value::integer(2), Value::text("2025-01-01 00:00:00+00")}, kKey},
      {"SELECT CAST(meta AS TEXT) FROM r WHERE id = $1 AND n > 0", {Value::integer(9)}, kKey},
      // A condition that fails on the row found fails alike; on no row it
      // is never evaluated.
      {"SELECT CAST(n AS TEXT) FROM r WHERE id = 1 AND CAST(name AS INTEGER) = 1", {}, kKey},
      {"SELECT CAST(n AS TEXT) FROM r WHERE id = 9 AND CAST(name AS INTEGER) = 1", {}, kKey},
      // An IN subquery that reads no row of the outer table: its answer is
      // folded in, and the statement left is a key lookup.
      {"SELECT CAST(name AS TEXT) FROM r WHERE id = 1 AND n IN (SELECT n FROM r)", {}, kKey},
      // Not a key lookup (the key fixed twice, a name the table lacks, a
      // qualified name, no key), or more than casts: the general road, or a
      // compiled scan when the casts are text casts of columns.
      {"SELECT CAST(name AS INTEGER) FROM r WHERE id = 1 AND id = 1", {}, kGeneral},
      {"SELECT CAST(name AS TEXT) FROM r WHERE id = 1 AND nosuch = 0", {}, kScan},
      {"SELECT CAST(name AS TEXT) FROM r WHERE id = 1 AND r.n = 7", {}, kScan},
      {"SELECT CAST(name AS TEXT) FROM r WHERE id = 1 OR n = 7", {}, kScan},
      {"SELECT CAST(meta AS TEXT) FROM r WHERE name = 'a'", {}, kScan},
      {"SELECT CAST(n + 1 AS TEXT) FROM r WHERE id = 1", {}, kGeneral},
      {"SELECT upper(CAST(n AS TEXT)) FROM r WHERE id = 1", {}, kGeneral},
  };
  const auto& lookups = compiled_counters().key_lookups;
  const auto& general = compiled_counters().general_runs;
  for (const Case& c : cases) {
    const std::string plain = render(plain_->execute_params(c.sql, c.params), true);
    const uint64_t lookups_before = read(lookups);
    const uint64_t general_before = read(general);
    EXPECT_EQ(render(compiled_->execute_params(c.sql, c.params), true), plain) << c.sql;
    EXPECT_EQ(read(lookups) - lookups_before, c.road == kKey ? 1u : 0u) << c.sql;
    EXPECT_EQ(read(general) - general_before, c.road == kGeneral ? 1u : 0u) << c.sql;
  }
  EXPECT_EQ(render(plain_->execute("SELECT CAST(name AS INTEGER) FROM r WHERE id = 1"), true).rfind("error: ", 0), 0u);
}

// Seeded rows and parameters; every text-cast statement on the compiling
// connection against the one that never compiles (rows in order where the
// statement orders them, names, errors), and the scans planned by the
// compiled road where the statement's shape allows it.
TEST_F(CastPointSelectTest, TextCastScansMatchTheGeneralRoad) {
  enum Road { kScan, kGeneral, kEither };
  exec("CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, w REAL, ev JSONB, at TIMESTAMPTZ, "
       "PRIMARY KEY (src, dst, kind))");
  exec("CREATE INDEX e_dst ON e (dst)");
  std::mt19937_64 rng(20261216);
  const char* kinds[] = {"refines", "supports", "b", "refines"};
  const char* evs[] = {"{\"k\": [1, 2.50, \"x\"]}", "\"s\"", "[]", "12.0"};
  for (int i = 0; i < 120; ++i) {
    std::vector<Value> p{Value::integer(static_cast<int64_t>(rng() % 6)), Value::integer(static_cast<int64_t>(rng() % 30)),
                         Value::text(kinds[rng() % 4]), Value::real(static_cast<double>(rng() % 5) / 2),
                         rng() % 4 == 0 ? Value::null() : Value::text(evs[rng() % 4]),
                         rng() % 3 == 0 ? Value::null() : Value::text("2024-03-0" + std::to_string(1 + rng() % 9) + " 12:00:00+00")};
    (void)plain_->execute_params("INSERT INTO e VALUES ($1, $2, $3, $4, CAST($5 AS JSONB), CAST($6 AS TIMESTAMPTZ))", p);
  }
  struct Query {
    const char* sql;
    int params;  // $1.. drawn as small integers, the last one a limit
    Road road;   // kScan: a compiled scan answers; kGeneral: never; kEither: may
  };
  const Query queries[] = {
      // The memory layer's edge page: a key prefix, a cursor, an order and a limit.
      {"SELECT x.src, x.dst, x.kind, x.w, CAST(x.ev AS TEXT) FROM e x WHERE x.src = $1 AND (x.dst > $2 OR "
       "(x.dst = $2 AND x.kind > 'b')) ORDER BY x.src, x.dst, x.kind LIMIT $3",
       3, kScan},
      {"SELECT src, CAST(ev AS TEXT) AS e FROM e WHERE src = $1 ORDER BY src DESC, dst DESC, kind DESC LIMIT $2", 2,
       kScan},
      {"SELECT CAST(at AS TEXT), dst FROM e WHERE dst = $1", 1, kScan},
      {"SELECT CAST(w AS TEXT), CAST(kind AS TEXT), * FROM e WHERE dst > $1 AND dst < $2", 2, kScan},
      {"SELECT CAST(e.ev AS TEXT) FROM e WHERE e.dst = $1 AND (e.at IS NULL OR e.at > '2024-03-04')", 1, kScan},
      {"SELECT dst, CAST(ev AS TEXT) FROM e WHERE src = $1 AND dst >= $2 ORDER BY src, dst LIMIT $3", 3, kEither},
      {"SELECT dst, CAST(ev AS TEXT) FROM e WHERE dst = $1 ORDER BY dst, src LIMIT $2", 2, kScan},
      // A wrong qualifier, a name the table lacks: errors alike.
      {"SELECT CAST(y.ev AS TEXT) FROM e x WHERE x.dst = $1", 1, kEither},
      {"SELECT CAST(nosuch AS TEXT) FROM e WHERE dst = $1 ORDER BY dst LIMIT $2", 2, kEither},
      {"SELECT CAST(ev AS TEXT), dst FROM e WHERE w = $1", 1, kEither},
      // An order no key gives, other casts: the general road.
      {"SELECT CAST(ev AS TEXT) FROM e WHERE w > $1 ORDER BY w LIMIT $2", 2, kGeneral},
      {"SELECT CAST(kind AS INTEGER) FROM e WHERE dst = $1", 1, kGeneral},
      {"SELECT CAST(ev AS JSON) FROM e WHERE dst = $1 ORDER BY dst LIMIT $2", 2, kGeneral},
  };
  const auto& planned = compiled_counters().planned_scans;
  for (int round = 0; round < 12; ++round) {
    for (const Query& q : queries) {
      std::vector<Value> params;
      for (int i = 0; i < q.params; ++i) params.push_back(Value::integer(static_cast<int64_t>(rng() % 30)));
      if (std::string_view(q.sql).find("LIMIT") != std::string_view::npos) {
        params.back() = Value::integer(static_cast<int64_t>(rng() % 5));
      }
      if (q.params > 0 && rng() % 8 == 0) params[0] = Value::text("x");  // a value of another kind
      const bool ordered = std::string_view(q.sql).find("ORDER BY") != std::string_view::npos;
      const std::string want = render(plain_->execute_params(q.sql, params), ordered);
      const uint64_t before = read(planned);
      EXPECT_EQ(render(compiled_->execute_params(q.sql, params), ordered), want) << q.sql;
      if (q.road == kGeneral) EXPECT_EQ(read(planned), before) << q.sql;
    }
    // The planned ones each take a compiled scan at least once a round.
    for (const Query& q : queries) {
      if (q.road != kScan) continue;
      std::vector<Value> params(static_cast<size_t>(q.params), Value::integer(3));
      const uint64_t before = read(planned);
      (void)compiled_->execute_params(q.sql, params);
      EXPECT_EQ(read(planned), before + 1) << q.sql;
    }
    (void)plain_->execute_params("UPDATE e SET ev = CAST($1 AS JSONB) WHERE dst = $2",
                                 std::vector<Value>{Value::text(evs[rng() % 4]), Value::integer(static_cast<int64_t>(rng() % 30))});
  }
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
