// The access paths a compiled scan keeps per shape of its values: every path
// the cache hands out is the planner's own for the run's values (seeded
// values of every kind, NULL included), the planner runs once per shape,
// and a new or dropped index makes the statement choose again, its rows
// those of the connection that never compiles. Runs repeating the values of
// the run before get the same path as the planner's, key lists on the
// INTEGER primary key included.
#include <random>

#include "sql/access/execute_access_path.hpp"
#include "sql/compiled/scan_path_cache.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/eval/session.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/parser/debug_render.hpp"
#include "sql_compiled/compiled_fixture.hpp"

namespace dz::sql::testing {
namespace {

std::string bytes_text(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t b : bytes) out += std::to_string(b) + ".";
  return out;
}

std::string bounds_text(const std::vector<RangeBound>& bounds) {
  std::string out;
  for (const RangeBound& b : bounds) out += std::to_string(static_cast<int>(b.op)) + debug_string(b.value) + ";";
  return out;
}

// Every field of the kinds the cache keeps; the kind alone of the others,
// which it leaves to the planner.
std::string describe(const AccessPath& path) {
  std::string out = std::to_string(path.index()) + ":";
  if (const auto* p = std::get_if<path::IndexScan>(&path)) {
    out += p->index_name + "|" + p->tree_name + "|" + bytes_text(p->eq_prefix_key) + "|" + bounds_text(p->bounds) +
           "|" + std::to_string(p->eq_count) + "|" + std::to_string(p->unique) + "|";
    for (uint16_t k : p->key_positions) out += std::to_string(k) + ",";
  }
  if (const auto* p = std::get_if<path::PkLookup>(&path)) {
    for (const Value& v : p->key_values) out += debug_string(v) + ";";
    out += p->exact ? "exact" : "";
  }
  if (const auto* p = std::get_if<path::PkPrefix>(&path)) out += bytes_text(p->prefix_key);
  if (const auto* p = std::get_if<path::PkList>(&path)) {
    for (int64_t k : p->keys) out += std::to_string(k) + ";";
    out += p->exact ? "exact" : "";
  }
  return out;
}

Value random_value(std::mt19937_64& rng) {
  static const uint8_t blob[] = {3, 0};
  switch (rng() % 13) {
    case 0: return Value::integer(static_cast<int64_t>(rng() % 7) - 1);
    case 1: return Value::integer(INT64_MAX);
    case 2: return Value::real(3.0);
    case 3: return Value::real(2.5);
    case 4: return Value::real(-0.0);
    case 5: return Value::text("s3");
    case 6: return Value::text("3");
    case 7: return Value::null();
    case 8: return Value::boolean(rng() % 2 == 0);
    case 9: return Value::date(18000 + static_cast<int32_t>(rng() % 3));
    case 10: return Value::blob(blob);
    case 11: return Value::real(1e300);
    default: return Value::integer(static_cast<int64_t>(rng() % 40));
  }
}

class ScanPathCacheTest : public CompiledTest {
 protected:
  void SetUp() override {
    CompiledTest::SetUp();
    exec("CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, r REAL, s TEXT, d DATE, b BOOLEAN)");
    exec("CREATE INDEX t_k ON t (k)");
    exec("CREATE INDEX t_sk ON t (s, k)");
    exec("CREATE UNIQUE INDEX t_r ON t (r)");
    exec("CREATE INDEX t_dp ON t (d) WHERE d IS NOT NULL");
    exec("CREATE TABLE u (a INTEGER, b TEXT, x REAL, PRIMARY KEY (a, b))");
    exec("CREATE INDEX u_x ON u (x)");
    for (int i = 0; i < 40; ++i) {
      const std::string n = std::to_string(i);
      exec("INSERT INTO t VALUES (" + n + ", " + std::to_string(i % 7) + ", " + std::to_string(i) + ".0, 's" +
           std::to_string(i % 5) + "', DATE '2019-04-" + std::to_string(10 + i % 3) + "', " +
           (i % 2 == 0 ? "true" : "false") + ")");
      exec("INSERT INTO u VALUES (" + std::to_string(i % 6) + ", 'b" + n + "', " + std::to_string(i % 4) + ".0)");
    }
    ASSERT_TRUE(compiled_->refresh_schema());
  }
};

TEST_F(ScanPathCacheTest, EveryPathIsThePlannersOwn) {
  struct Case {
    const char* table;
    const char* where;
    int params;
  };
  const Case cases[] = {
      {"t", "k = $1", 1},
      {"t", "$1 = k", 1},
      {"t", "k = $1 AND s = $2", 2},
      {"t", "s = $1 AND k > $2", 2},
      {"t", "k > $1 AND k <= $2", 2},
      {"t", "r = $1", 1},
      {"t", "t.k = $1 AND r < $2", 2},
      {"t", "s = 's1' AND k = $1", 1},
      {"t", "d = $1", 1},
      {"t", "b = $1 AND k >= $2 AND s = $3", 3},
      {"t", "id = $1 AND k = $2", 2},
      {"u", "a = $1", 1},
      {"u", "a = $1 AND x = $2", 2},
      {"u", "b = $1", 1},
      {"u", "x >= $1 AND a > $2", 2},
      {"u", "a = $1 AND b = $2", 2},
      {"t", "k = $1 AND (s IS NULL OR s > $2)", 2},
      {"t", "s = $1 AND k = $2 AND (d IS NULL OR d > $3)", 3},
      {"t", "(r < $1 OR k IS NULL) AND k = $2 AND s IS NOT NULL", 2},
      {"t", "d IS NOT NULL AND d = $1", 1},
      {"u", "a = $1 AND (x IS NULL OR x > $2)", 2},
      {"u", "a = $1 AND x IS NULL", 1},
      {"t", "id IN ($1, $2)", 2},
      {"t", "id IN ($1, 3, $2, $1)", 2},
  };
  std::mt19937_64 rng(4242);
  const std::vector<Value> saved = thread_parameters();
  for (const Case& c : cases) {
    const TableSchema* table = compiled_->schema().table(c.table);
    ASSERT_NE(table, nullptr);
    auto where = parse_expression_sql(c.where);
    ASSERT_TRUE(where) << c.where;
    std::shared_ptr<ScanPathCache> cache = ScanPathCache::for_where(*table, &*where);
    ASSERT_NE(cache, nullptr) << c.where;
    const uint64_t reused = read(compiled_counters().scan_paths_reused);
    std::vector<Value> params;
    for (int run = 0; run < 300; ++run) {
      // A third of the runs repeat the values of the run before, as a
      // statement read with the same key again does.
      if (run == 0 || rng() % 3 != 0) {
        params.clear();
        for (int i = 0; i < c.params; ++i) params.push_back(random_value(rng));
      }
      set_thread_parameters(params);
      const std::string want = describe(plan_access_path(*table, &*where, true));
      ASSERT_EQ(describe(*cache->choose(*table, *where)), want) << c.where << " run " << run;
    }
    EXPECT_GT(read(compiled_counters().scan_paths_reused), reused) << c.where;
  }
  set_thread_parameters(saved);
}

TEST_F(ScanPathCacheTest, OneChoicePerShapeOfValues) {
  const TableSchema* table = compiled_->schema().table("t");
  ASSERT_NE(table, nullptr);
  auto where = parse_expression_sql("k = $1 AND s = $2");
  ASSERT_TRUE(where);
  std::shared_ptr<ScanPathCache> cache = ScanPathCache::for_where(*table, &*where);
  ASSERT_NE(cache, nullptr);
  const std::vector<Value> saved = thread_parameters();
  const uint64_t planned = read(compiled_counters().scan_paths_planned);
  const uint64_t reused = read(compiled_counters().scan_paths_reused);
  // Two shapes: INTEGER and TEXT, then NULL and TEXT.
  for (int i = 0; i < 50; ++i) {
    set_thread_parameters({Value::integer(i), Value::text("s" + std::to_string(i))});
    (void)cache->choose(*table, *where);
    set_thread_parameters({Value::null(), Value::text("s" + std::to_string(i))});
    (void)cache->choose(*table, *where);
  }
  set_thread_parameters(saved);
  EXPECT_EQ(read(compiled_counters().scan_paths_planned) - planned, 2u);
  EXPECT_EQ(read(compiled_counters().scan_paths_reused) - reused, 98u);
}

// A run with the values of the run before gets the very path that run got,
// shared rather than copied; new values get a path of their own, and the
// one handed out before stays as it was.
TEST_F(ScanPathCacheTest, ARepeatSharesThePathOfTheRunBefore) {
  const TableSchema* table = compiled_->schema().table("t");
  ASSERT_NE(table, nullptr);
  auto where = parse_expression_sql("s = $1 AND k > $2");
  ASSERT_TRUE(where);
  std::shared_ptr<ScanPathCache> cache = ScanPathCache::for_where(*table, &*where);
  ASSERT_NE(cache, nullptr);
  const std::vector<Value> saved = thread_parameters();
  auto run = [&](const char* s, int64_t k) {
    set_thread_parameters({Value::text(s), Value::integer(k)});
    return cache->choose(*table, *where);
  };
  (void)run("s1", 2);  // the planner's choice, kept for the values' shape
  const auto first = run("s1", 3);
  const std::string first_text = describe(*first);
  EXPECT_EQ(run("s1", 3), first);
  const auto other = run("s2", 3);
  EXPECT_NE(other, first);
  EXPECT_NE(describe(*other), first_text);
  EXPECT_EQ(run("s2", 3), other);
  EXPECT_EQ(describe(*first), first_text);
  set_thread_parameters(saved);
}

TEST_F(ScanPathCacheTest, ShapesTheCacheCannotTellPlanEveryRun) {
  const TableSchema* t = compiled_->schema().table("t");
  ASSERT_NE(t, nullptr);
  for (const char* text : {"id > $1 AND k = $2", "k IN ($1, 2)", "k = $1 OR s = $2", "k + 1 = $1", "k BETWEEN $1 AND 3",
                           "s = k", "k = $1 AND (s = $2 OR r = 1)", "k = $1 AND (s IN ($2) OR k = 3)"}) {
    auto where = parse_expression_sql(text);
    ASSERT_TRUE(where) << text;
    EXPECT_EQ(ScanPathCache::for_where(*t, &*where), nullptr) << text;
  }
}

// The memory layer's shapes: the newest row under an index's equalities
// beside an OR the planner never reads, and the stretch under a composite
// key's leading column. After a statement's first run no run plans again,
// none checks the WHERE's columns again, and every run answers as the
// connection that never compiles.
TEST_F(ScanPathCacheTest, OrFormsAndKeyPrefixesPlanOnce) {
  struct Case {
    const char* sql;
    Value (*param)(int run);
  };
  const Case cases[] = {
      {"SELECT id, s FROM t WHERE k = $1 AND (r IS NULL OR r > $2) ORDER BY id DESC LIMIT 1",
       [](int run) { return Value::real(run % 9); }},
      {"SELECT id FROM t WHERE s = $1 AND k = $1 AND (d IS NULL OR d < $2) ORDER BY id DESC LIMIT 3",
       [](int run) { return Value::date(17900 + run * 5); }},
      {"SELECT b, x FROM u WHERE a = $1 AND (x IS NULL OR x > $2)", [](int run) { return Value::real(run % 4); }},
      {"SELECT b FROM u WHERE a = $1 AND b > $2", [](int run) { return Value::text("b" + std::to_string(run)); }},
  };
  const auto& c = compiled_counters();
  for (const Case& k : cases) {
    const uint64_t planned = read(c.scan_paths_planned), reused = read(c.scan_paths_reused);
    uint64_t checks = 0;
    for (int run = 0; run < 30; ++run) {
      const std::vector<Value> params{Value::integer(run % 7), k.param(run)};
      const uint64_t before = where_column_checks();
      auto got = compiled_->query_read_only(k.sql, params);
      checks += where_column_checks() - before;
      auto want = plain_->query_read_only(k.sql, params);
      ASSERT_TRUE(got && want) << k.sql;
      ASSERT_EQ(render(ExecutionResult(std::move(*got)), true), render(ExecutionResult(std::move(*want)), true))
          << k.sql << " run " << run;
    }
    EXPECT_EQ(read(c.scan_paths_planned) - planned, 1u) << k.sql;
    EXPECT_EQ(read(c.scan_paths_reused) - reused, 29u) << k.sql;
    EXPECT_EQ(checks, 0u) << k.sql;
  }
}

// A misspelt column in a compiled statement's WHERE fails every run, as it
// does without compiling.
TEST_F(ScanPathCacheTest, MisspeltWhereColumnsStillFail) {
  for (const char* sql : {"SELECT id FROM t WHERE k = $1 AND nosuch > 1", "SELECT b FROM u WHERE a = $1 AND nosuch"}) {
    for (int run = 0; run < 3; ++run) {
      const std::vector<Value> params{Value::integer(run)};
      auto got = compiled_->query_read_only(sql, params);
      auto want = plain_->query_read_only(sql, params);
      ASSERT_FALSE(got) << sql;
      ASSERT_FALSE(want) << sql;
      EXPECT_EQ(got.error().display(), want.error().display()) << sql;
    }
  }
}

// Index changes make a new compiled statement, which chooses afresh: the
// covering scan of an index on `s` appears with the index and goes with it,
// and every run answers as the general executor does.
TEST_F(ScanPathCacheTest, IndexChangesChooseAgain) {
  exec("CREATE TABLE w (id INTEGER PRIMARY KEY, s TEXT, n INTEGER)");
  for (int i = 0; i < 30; ++i) {
    exec("INSERT INTO w VALUES (" + std::to_string(i) + ", 's" + std::to_string(i % 6) + "', " + std::to_string(i) + ")");
  }
  const std::string sql = "SELECT id, s FROM w WHERE s = $1";
  auto run_both = [&](const std::string& step) {
    for (const Value& p : {Value::text("s2"), Value::text("nope"), Value::null(), Value::integer(2), Value::text("s4")}) {
      const std::vector<Value> params{p};
      auto got = compiled_->query_read_only(sql, params);
      auto want = plain_->query_read_only(sql, params);
      auto as_execution = [](Result<QueryResult, SqlError> r) -> Result<ExecutionResult, SqlError> {
        if (!r) return fail(std::move(r).error());
        return ExecutionResult(std::move(*r));
      };
      ASSERT_EQ(render(as_execution(std::move(got)), false), render(as_execution(std::move(want)), false))
          << step << " " << debug_string(p);
    }
  };
  const auto& c = compiled_counters();
  // Each step plans afresh; the covering scan comes and goes with the index.
  struct Step {
    const char* ddl;
    const char* name;
    bool covering;
  };
  for (const Step& s : {Step{nullptr, "no index", false}, Step{"CREATE INDEX w_s ON w (s)", "index made", true},
                        Step{"DROP INDEX w_s", "index dropped", false}}) {
    if (s.ddl != nullptr) exec(s.ddl);
    const uint64_t covering = read(c.covering_scans);
    const uint64_t planned = read(c.scan_paths_planned);
    run_both(s.name);
    EXPECT_EQ(read(c.covering_scans) > covering, s.covering) << s.name;
    EXPECT_GT(read(c.scan_paths_planned), planned) << s.name;
  }
}

}  // namespace
}  // namespace dz::sql::testing
