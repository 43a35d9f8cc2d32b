// Seeded random differential: the same texts and parameters on a compiling
// connection and on one that never compiles, with writes, an added column
// and a time zone change in between; answers (rows as multisets, in order
// under ORDER BY, names and errors) must agree, and every fast path must
// have run.
#include <cmath>
#include <random>

#include "sql_compiled/compiled_fixture.hpp"

namespace dz::sql::testing {
namespace {

const char* const kQueries[] = {
    "SELECT v FROM t WHERE id = $1",
    "SELECT * FROM t WHERE id = $1",
    "SELECT id, v FROM t WHERE id = $1 AND k > 0",
    "SELECT x FROM u WHERE a = $1 AND b = $2",
    "SELECT a, b FROM u WHERE b = $1 AND a = 2",
    "SELECT id FROM t WHERE id > $1 AND id <= $2",
    "SELECT k, id FROM t WHERE k = $1",
    "SELECT k, id FROM t WHERE k = $1 AND id > 0",
    "SELECT k, id FROM t WHERE k > $1",
    "SELECT id FROM t WHERE k >= $1 AND k < $2 AND id <> 3",
    "SELECT tk, id FROM w WHERE tk = $1 AND id > $2",
    "SELECT id, tk, id FROM w WHERE tk = $1",
    "SELECT id, k, id FROM t WHERE k > $1 AND k < $2",
    "SELECT k FROM t WHERE k < $1",
    "SELECT id, r FROM t WHERE r",
    "SELECT id FROM t WHERE s = $1",
    "SELECT id, k + 1 AS k1 FROM t WHERE v = $1",
    "SELECT t.id, w.id FROM t JOIN w ON w.tk = t.id",
    "SELECT t.id, w.s FROM t LEFT JOIN w ON w.tk = t.k",
    "SELECT t.id, w.id FROM t RIGHT JOIN w ON w.r = t.r",
    "SELECT t.id, w.id FROM t FULL JOIN w ON w.s = t.s",
    "SELECT t.id, w.id FROM t JOIN w ON w.s = t.v",
    "SELECT t.id, w.id FROM t JOIN w ON w.tk = t.k AND w.id > t.id",
    "SELECT t.v, w.s FROM t JOIN w ON w.tk = t.id WHERE t.id = $1",
    "SELECT w.tk, count(*) FROM t JOIN w ON w.tk = t.id GROUP BY w.tk ORDER BY w.tk",
    "SELECT t.id, w.id FROM t JOIN w ON w.tk = t.id ORDER BY t.id DESC, w.id LIMIT 3",
    "SELECT t.id, u.x, w.id FROM t JOIN u ON u.a = t.id LEFT JOIN w ON w.tk = u.b",
    "SELECT * FROM t JOIN w ON w.tk = t.id",
    "SELECT w.s, t.id FROM t JOIN w ON w.tk = t.id",
    "SELECT t.v, t.id, t.v FROM t LEFT JOIN w ON w.tk = t.k",
    "SELECT w.id, w.r FROM t RIGHT JOIN w ON w.tk = t.id",
    "SELECT t.id, w.id, t.s FROM t FULL JOIN w ON w.tk = t.k",
    "SELECT t.s, w.id FROM t FULL JOIN w ON w.r = t.r",
    "SELECT t.id, w.id FROM t JOIN w ON w.tk = t.id AND w.s = t.s",
    "SELECT t.k, w.tk FROM t JOIN w ON w.tk = t.k WHERE t.k > $1 ORDER BY w.tk, t.k",
    "SELECT t.id FROM t JOIN w ON w.tk = t.id WHERE w.r > 0",
    "SELECT t.id, w.id FROM t LEFT JOIN w ON w.tk = t.id WHERE t.id = $1",
    "SELECT t.id AS a, w.id AS b FROM t LEFT JOIN w ON w.tk = t.id ORDER BY a, b",
    "SELECT DISTINCT w.tk FROM t JOIN w ON w.tk = t.k",
    "SELECT w.s, u.x, t.id FROM t JOIN u ON u.a = t.id RIGHT JOIN w ON w.tk = u.b",
    "SELECT t.id, w.id FROM t RIGHT JOIN w ON w.tk = t.k AND w.id > 3",
    "SELECT id FROM t JOIN w ON w.tk = t.id",
    // Leading WHERE conjuncts on the driving table applied by its read (not
    // before a RIGHT or FULL join, a residual ON, or a conjunct that may
    // fail); LIMIT without ORDER BY shows the driving rows keep key order.
    "SELECT w.tk, count(*), sum(t.r) FROM t JOIN w ON w.tk = t.k WHERE t.r > $1 GROUP BY w.tk",
    "SELECT t.id, w.id FROM t LEFT JOIN w ON w.tk = t.k WHERE t.k BETWEEN $1 AND $2 AND w.s IS NOT NULL",
    "SELECT t.id, w.id FROM t FULL JOIN w ON w.tk = t.k WHERE t.k IS NULL",
    "SELECT t.id, w.id FROM t RIGHT JOIN w ON w.tk = t.k WHERE t.s = $1",
    "SELECT t.id, w.id FROM t JOIN w ON w.tk = t.k WHERE t.k >= $1 LIMIT 2",
    "SELECT t.id, w.id FROM t JOIN w ON w.tk = t.k WHERE t.s = $1 AND t.id <> 3 LIMIT 3",
    "SELECT t.id, w.id FROM t JOIN w ON w.tk = t.k AND w.id > t.id WHERE t.k < $1",
    "SELECT t.id FROM t JOIN w ON w.tk = t.id WHERE t.id = $1 AND t.s = $2",
    "SELECT t.id FROM t JOIN w ON w.tk = t.k WHERE t.k > $1 AND w.r / 0 > 1",
    "SELECT t.id FROM t JOIN w ON w.tk = t.k WHERE w.r / 0 > 1 AND t.k > $1",
    "SELECT k FROM t UNION SELECT tk FROM w",
    "SELECT k FROM t UNION ALL SELECT tk FROM w",
    "SELECT r FROM t INTERSECT SELECT r FROM w",
    "SELECT r FROM t EXCEPT SELECT r FROM w",
    "SELECT s FROM t INTERSECT ALL SELECT s FROM w",
    "SELECT s FROM t EXCEPT ALL SELECT s FROM w",
    "SELECT k, k FROM t UNION SELECT tk, id FROM w",
    "SELECT s FROM t UNION SELECT s FROM w",
    "SELECT v FROM t",
    "SELECT id, now() > '2000-01-01' FROM t WHERE id = $1",
    "SELECT id FROM tv WHERE id > $1",
    "WITH c AS (SELECT id FROM t WHERE k > $1) SELECT id FROM c",
    "SELECT id, row_number() OVER (ORDER BY id) FROM t",
    "SELECT id FROM t WHERE k IN (SELECT tk FROM w)",
    "SELECT table_name FROM information_schema.tables",
    "SELECT id FROM t WHERE nope = $1",
    "SELECT id FROM t WHERE id = $3",
};

int placeholders(std::string_view sql) {
  int n = 0;
  for (size_t i = 0; i + 1 < sql.size(); ++i) {
    if (sql[i] == '$') n = std::max(n, sql[i + 1] - '0');
  }
  return n;
}

class DifferentialTest : public CompiledTest {
 protected:
  Value random_value(std::mt19937_64& rng) {
    switch (rng() % 9) {
      case 0: return Value::null();
      case 1: return Value::real(static_cast<double>(rng() % 6));
      case 2: return Value::real((rng() % 2) ? 0.0 : -0.0);
      case 3: return Value::text(std::to_string(rng() % 6));
      case 4: return Value::text((rng() % 2) ? "Abc" : "abc");
      case 5: return Value::integer(INT64_MAX);
      default: return Value::integer(static_cast<int64_t>(rng() % 8) - 1);
    }
  }
  void insert_rows(std::mt19937_64& rng, int n) {
    for (int i = 0; i < n; ++i) {
      const int64_t id = static_cast<int64_t>(rng() % 40);
      const double reals[] = {0.0, -0.0, 1.0, 2.5, std::nan("")};
      const char* texts[] = {"abc", "Abc", "x", "1", "y"};
      std::vector<Value> p{Value::integer(id), Value::integer(static_cast<int64_t>(rng() % 6)),
                           Value::real(reals[rng() % 5]), Value::text(texts[rng() % 5]),
                           Value::text(texts[rng() % 5])};
      if (rng() % 5 == 0) p[1] = Value::null();
      if (rng() % 5 == 0) p[2] = Value::null();
      if (rng() % 5 == 0) p[3] = Value::null();
      (void)plain_->execute_params("INSERT INTO t (id, k, r, s, v) VALUES ($1, $2, $3, $4, $5)", p);
      (void)plain_->execute_params("INSERT INTO w (id, tk, r, s) VALUES ($1, $2, $3, $4)",
                                   std::vector<Value>{Value::integer(id + 3), Value::integer(id % 9), p[2], p[3]});
      (void)plain_->execute_params(
          "INSERT INTO u (a, b, x) VALUES ($1, $2, $3)",
          std::vector<Value>{Value::integer(id % 5), Value::integer(static_cast<int64_t>(rng() % 4)), p[1]});
    }
  }
};

TEST_F(DifferentialTest, CompiledAnswersEqualTheGeneralExecutors) {
  exec("CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, r REAL, s TEXT COLLATE NOCASE, v TEXT)");
  exec("CREATE INDEX t_k ON t (k)");
  exec("CREATE TABLE u (a INTEGER, b INTEGER, x INTEGER, PRIMARY KEY (a, b))");
  exec("CREATE TABLE w (id INTEGER PRIMARY KEY, tk INTEGER, r REAL, s TEXT COLLATE NOCASE)");
  exec("CREATE VIEW tv AS SELECT id, v FROM t");
  const uint64_t seed = ::testing::UnitTest::GetInstance()->random_seed() + 20261214;
  std::mt19937_64 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  insert_rows(rng, 30);
  auto& c = compiled_counters();
  const uint64_t before[] = {read(c.result_cache_hits), read(c.key_lookups),    read(c.planned_scans),
                             read(c.join_runs),         read(c.integer_probes), read(c.compound_runs),
                             read(c.general_runs),      read(c.covering_scans),
                            read(c.projected_joins),   read(c.direct_covering_scans), read(c.driving_filters)};
  for (int round = 0; round < 6; ++round) {
    for (const char* sql : kQueries) {
      std::vector<Value> params;
      for (int i = 0; i < placeholders(sql); ++i) params.push_back(random_value(rng));
      if (std::string_view(sql).find("$3") != std::string_view::npos) params.resize(2);
      const bool ordered = std::string_view(sql).find("ORDER BY") != std::string_view::npos;
      const std::string want = render(plain_->execute_params(sql, params), ordered);
      for (int again = 0; again < 2; ++again) {
        EXPECT_EQ(render(compiled_->execute_params(sql, params), ordered), want) << sql << " round " << round;
      }
    }
    switch (round) {
      case 1: exec("ALTER TABLE t ADD COLUMN z INTEGER DEFAULT 7"); break;
      case 2: ASSERT_TRUE(compiled_->execute("SET TIME ZONE 'Asia/Tokyo'")); break;
      case 3: exec("CREATE UNIQUE INDEX w_tk_id ON w (tk, id)"); break;
      default: insert_rows(rng, 5); break;
    }
  }
  const uint64_t after[] = {read(c.result_cache_hits), read(c.key_lookups),    read(c.planned_scans),
                            read(c.join_runs),         read(c.integer_probes), read(c.compound_runs),
                            read(c.general_runs),      read(c.covering_scans),
                            read(c.projected_joins),   read(c.direct_covering_scans), read(c.driving_filters)};
  for (size_t i = 0; i < std::size(after); ++i) EXPECT_GT(after[i], before[i]) << "counter " << i;
}

}  // namespace
}  // namespace dz::sql::testing
