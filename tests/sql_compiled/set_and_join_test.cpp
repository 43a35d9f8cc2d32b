// Edge cases of the compiled set operations and joins, each answered both
// compiled and by the general executor, with the counters showing that the
// compiled road ran.
#include <random>

#include "sql/compiled/compiled_join.hpp"
#include "sql_compiled/compiled_fixture.hpp"

namespace dz::sql::testing {
namespace {

class SetAndJoinTest : public UncachedCompiledTest {
 protected:
  // Runs twice compiled; each answer must equal the general executor's and
  // `expected` (sorted rows) when given.
  void check(std::string_view sql, const std::string& expected = "") {
    const std::string plain = render(plain_->execute(sql), false);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(render(compiled_->execute_params(sql, {}), false), plain) << sql;
    if (!expected.empty()) EXPECT_EQ(plain, expected) << sql;
  }
};

TEST_F(SetAndJoinTest, SetOperationsCountAndCollate) {
  exec("CREATE TABLE a (id INTEGER PRIMARY KEY, x INTEGER, s TEXT COLLATE NOCASE)");
  exec("CREATE TABLE b (id INTEGER PRIMARY KEY, x INTEGER, s TEXT COLLATE NOCASE)");
  exec("CREATE TABLE e (id INTEGER PRIMARY KEY, x INTEGER)");
  exec("INSERT INTO a VALUES (1, 7, 'Abc'), (2, 7, 'q'), (3, 7, NULL), (4, 8, NULL)");
  exec("INSERT INTO b VALUES (1, 7, 'abc'), (2, 7, NULL), (3, 9, 'Q')");
  const uint64_t runs = read(compiled_counters().compound_runs);
  const uint64_t builds = read(compiled_counters().compound_cache_builds);
  check("SELECT x FROM a INTERSECT ALL SELECT x FROM b", "x|\n1:7|\n1:7|\n");
  check("SELECT x FROM a EXCEPT ALL SELECT x FROM b", "x|\n1:7|\n1:8|\n");
  check("SELECT x FROM a EXCEPT SELECT x FROM b", "x|\n1:8|\n");
  check("SELECT s FROM a WHERE id = 1 UNION SELECT s FROM b WHERE id = 1");
  check("SELECT s FROM a UNION SELECT s FROM b", "s|\n0:|\n3:Abc|\n3:q|\n");
  check("SELECT s FROM a INTERSECT SELECT s FROM b", "s|\n0:|\n3:Abc|\n3:q|\n");
  check("SELECT s FROM a EXCEPT SELECT s FROM b", "s|\n");
  check("SELECT s FROM a INTERSECT ALL SELECT s FROM b");
  check("SELECT x FROM a INTERSECT SELECT x FROM e", "x|\n");
  check("SELECT x FROM a EXCEPT SELECT x FROM e", "x|\n1:7|\n1:8|\n");
  check("SELECT x, x FROM a UNION ALL SELECT id, x FROM b");
  check("SELECT x FROM a UNION ALL SELECT s FROM b");
  EXPECT_GE(read(compiled_counters().compound_runs), runs + 20);
  // Each text's second run reuses the first run's rows.
  EXPECT_EQ(read(compiled_counters().compound_cache_builds), builds + 11);
}

TEST_F(SetAndJoinTest, JoinKeysNullsAndKinds) {
  exec("CREATE TABLE l (id INTEGER PRIMARY KEY, k INTEGER, r REAL, t TEXT)");
  exec("CREATE TABLE m (id INTEGER PRIMARY KEY, k INTEGER, r REAL, t TEXT)");
  exec("INSERT INTO l VALUES (1, 1, 1.0, 'a'), (2, NULL, NULL, NULL), (3, 3, 0.0, 'b'), (4, 4, -0.0, 'B')");
  exec("INSERT INTO m VALUES (1, 1, 1.0, 'a'), (2, NULL, NULL, NULL), (3, 3, -0.0, 'b'), (5, 5, 1, 'a')");
  const uint64_t probes = read(compiled_counters().integer_probes);
  for (const char* type : {"JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN"}) {
    for (const char* key : {"l.k = m.k", "l.r = m.r", "l.t = m.t", "l.k = m.r", "l.k = m.k AND l.id < m.id"}) {
      check(std::string("SELECT l.id, m.id FROM l ") + type + " m ON " + key);
    }
  }
  check("SELECT l.id, m.id FROM l JOIN m ON l.k = m.k", "l.id|m.id|\n1:1|1:1|\n1:3|1:3|\n");
  EXPECT_GT(read(compiled_counters().integer_probes), probes);
}

// Joins whose lookup is a key table (several keys, TEXT under each
// collation, REAL against INTEGER, a residual ON condition) keep it with
// the inner rows: one build per snapshot, and the rows of the general
// executor on every run.
TEST_F(SetAndJoinTest, KeyTablesAreBuiltOncePerSnapshot) {
  const uint32_t seed = 0x5eed58;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  const char* ddl = " (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, r REAL, t TEXT, n TEXT COLLATE NOCASE, "
                    "p TEXT COLLATE RTRIM)";
  exec(std::string("CREATE TABLE l") + ddl);
  exec(std::string("CREATE TABLE m") + ddl);
  const std::vector<std::string> texts = {"NULL", "'a'", "'A'", "'a '", "'b'", "'B  '", "''"};
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  auto fill = [&](const char* table, int from, int to) {
    for (int i = from; i < to; ++i) {
      const int a = static_cast<int>(rng() % 5);
      exec(std::string("INSERT INTO ") + table + " VALUES (" + std::to_string(i) + ", " +
           (a == 4 ? "NULL" : std::to_string(a)) + ", " + std::to_string(rng() % 3) + ", " +
           (rng() % 4 == 0 ? "NULL" : std::to_string(rng() % 4) + ".0") + ", " + pick(texts) + ", " + pick(texts) +
           ", " + pick(texts) + ")");
    }
  };
  fill("l", 1, 40);
  fill("m", 1, 30);
  const std::vector<std::string> ons = {
      "l.a = m.a AND l.b = m.b", "l.t = m.t", "l.a = m.a AND l.t = m.t", "l.n = m.t", "l.t = m.n",
      "l.p = m.p",               "l.a = m.r", "m.r = l.a AND l.b = m.b", "l.a = m.a AND l.b < m.b",
  };
  const std::vector<std::string> selects = {"SELECT l.id, m.id FROM l", "SELECT count(*), sum(m.id), max(l.t) FROM l"};
  int round = 0;
  for (const std::string& on : ons) {
    for (const char* kind : {"JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN"}) {
      for (const std::string& head : selects) {
        const std::string sql = head + " " + kind + " m ON " + on;
        const std::string expected = render(plain_->execute(sql), false);
        const uint64_t tables = read(compiled_counters().join_key_tables);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(render(compiled_->execute_params(sql, {}), false), expected) << sql;
        EXPECT_EQ(read(compiled_counters().join_key_tables), tables + 1) << sql;
        // A commit starts a new snapshot: one more build, and the new rows.
        if (++round % 5 == 0) fill("m", 100 + round, 102 + round);
        const std::string after = render(plain_->execute(sql), false);
        EXPECT_EQ(render(compiled_->execute_params(sql, {}), false), after) << sql;
        EXPECT_EQ(read(compiled_counters().join_key_tables), tables + (round % 5 == 0 ? 2 : 1)) << sql;
      }
    }
  }
}

TEST_F(SetAndJoinTest, LargeInnerTableIsReadEveryRun) {
  exec("CREATE TABLE small (id INTEGER PRIMARY KEY, k INTEGER)");
  exec("CREATE TABLE big (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)");
  exec("INSERT INTO small VALUES (1, 5), (2, 87382), (3, NULL)");
  // 87382 rows of 3 values: just over the cache's 262144 values.
  for (int chunk = 0; chunk < 87382; chunk += 4000) {
    std::string sql = "INSERT INTO big VALUES ";
    for (int i = chunk; i < std::min(chunk + 4000, 87382); ++i) {
      sql += (i == chunk ? "(" : ", (") + std::to_string(i + 1) + ", " + std::to_string(i % 7) + ", 0)";
    }
    exec(sql);
  }
  const std::string sql = "SELECT small.id, big.a FROM small JOIN big ON big.id = small.k";
  // Two keys would be looked up in `big` by key: read it whole instead.
  CompileSwitches whole_tables;
  whole_tables.result_cache = true;
  whole_tables.join_probes = true;
  compiled_->set_compile_switches(whole_tables);
  const uint64_t builds = read(compiled_counters().join_cache_builds);
  check(sql, "small.id|big.a|\n1:1|1:4|\n1:2|1:0|\n");
  EXPECT_EQ(read(compiled_counters().join_cache_builds), builds + 2);
  // One row fewer fits, and the second run reuses it.
  exec("DELETE FROM big WHERE id = 87382");
  const uint64_t kept = read(compiled_counters().join_cache_builds);
  check(sql, "small.id|big.a|\n1:1|1:4|\n");
  EXPECT_EQ(read(compiled_counters().join_cache_builds), kept + 1);
}

TEST_F(SetAndJoinTest, CancelDuringCacheBuildLeavesTheSlot) {
  exec("CREATE TABLE p (id INTEGER PRIMARY KEY, k INTEGER)");
  exec("CREATE TABLE q (id INTEGER PRIMARY KEY, k INTEGER)");
  std::string rows = "INSERT INTO q VALUES (1, 1)";
  for (int i = 2; i <= 1000; ++i) rows += ", (" + std::to_string(i) + ", " + std::to_string(i) + ")";
  exec(rows);
  exec("INSERT INTO p VALUES (1, 1), (2, 700)");
  const std::string join = "SELECT p.id, q.id FROM p JOIN q ON q.k = p.k";
  const std::string set = "SELECT k FROM p UNION SELECT k FROM q";
  const std::string join_answer = render(plain_->execute(join), false);
  const std::string set_answer = render(plain_->execute(set), false);
  for (const std::string& sql : {join, set}) {
    for (uint64_t k : {1, 2, 3}) {
      const CancelFlag flag = CancelFlag::make();
      db_->set_cancel(flag);
      trip_cancel_at_cache_build_poll_for_testing(k);
      auto r = compiled_->execute_params(sql, {});
      trip_cancel_at_cache_build_poll_for_testing(0);
      db_->set_cancel(CancelFlag());
      ASSERT_FALSE(r) << sql << " at poll " << k;
      EXPECT_EQ(r.error().display(), "storage error: the operation was cancelled");
    }
    // Nothing was kept: the next run builds and answers in full.
    const uint64_t builds =
        read(compiled_counters().join_cache_builds) + read(compiled_counters().compound_cache_builds);
    EXPECT_EQ(render(compiled_->execute_params(sql, {}), false), sql == join ? join_answer : set_answer);
    EXPECT_EQ(read(compiled_counters().join_cache_builds) + read(compiled_counters().compound_cache_builds),
              builds + 1);
  }
}

}  // namespace
}  // namespace dz::sql::testing
