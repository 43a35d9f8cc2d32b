// The one-entry result cache: what hits, what is kept, and that a write
// transaction never sees or fills it.
#include <cmath>
#include <random>

#include "sql/compiled/compiled_select.hpp"
#include "sql/compiled/result_cache.hpp"
#include "sql_compiled/compiled_fixture.hpp"

namespace dz::sql::testing {
namespace {

QueryResult one_column(size_t rows) {
  QueryResult q;
  q.columns = {"id"};
  for (size_t i = 0; i < rows; ++i) q.rows.push_back(Row{Value::integer(static_cast<int64_t>(i))});
  return q;
}

TEST(SelectResultCache, HitsOnlyIdenticalParametersOfTheSameGeneration) {
  const double nan = std::nan("");
  struct Case {
    std::vector<Value> stored;
    std::vector<Value> asked;
    bool hit;
  };
  const std::vector<Case> cases = {
      {{Value::integer(1)}, {Value::integer(1)}, true},
      {{Value::integer(1)}, {Value::real(1.0)}, false},
      {{Value::real(0.0)}, {Value::real(-0.0)}, false},
      {{Value::real(nan)}, {Value::real(nan)}, true},
      {{Value::real(nan)}, {Value::real(-nan)}, false},
      {{Value::text("a")}, {Value::text("a")}, true},
      {{Value::text("a")}, {Value::text("A")}, false},
      {{Value::null()}, {Value::null()}, true},
      {{Value::array({Value::real(0.0)})}, {Value::array({Value::real(-0.0)})}, false},
      {{Value::integer(1)}, {Value::integer(1), Value::integer(2)}, false},
      {{}, {}, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SelectResultCache cache;
    cache.store(5, cases[i].stored, one_column(3));
    EXPECT_EQ(cache.lookup(5, cases[i].asked).has_value(), cases[i].hit) << "case " << i;
    EXPECT_FALSE(cache.lookup(6, cases[i].stored).has_value()) << "case " << i;
  }
}

TEST(SelectResultCache, KeepsOnlySmallResultsAndRemembersRefusals) {
  EXPECT_TRUE(result_fits_cache({}, one_column(2340)));
  EXPECT_FALSE(result_fits_cache({}, one_column(2341)));
  // 56 per row: 2340 rows leave 32 bytes, an 8-byte name exactly.
  QueryResult wide = one_column(2340);
  wide.columns[0] = std::string(8, 'x');
  EXPECT_TRUE(result_fits_cache({}, wide));
  wide.columns[0] = std::string(9, 'x');
  EXPECT_FALSE(result_fits_cache({}, wide));
  const std::vector<Value> big_param{Value::text(std::string(200000, 'p'))};
  EXPECT_FALSE(result_fits_cache(big_param, one_column(1)));

  SelectResultCache cache;
  cache.store(7, {}, one_column(2341));
  EXPECT_EQ(cache.refused_generation(), 7u);
  cache.store(7, std::vector<Value>{Value::integer(1)}, one_column(1));  // small, but of the refused generation
  EXPECT_FALSE(cache.lookup(7, std::vector<Value>{Value::integer(1)}));
  cache.store(8, {}, one_column(1));
  auto hit = cache.lookup(8, {});
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->rows.size(), 1u);
  EXPECT_EQ(cache.refused_generation(), 7u);
}

// Seeded runs of a statement: parameters drawn from a small or a large
// pool, generations moving now and then, each run looking up first and
// storing on a miss as a compiled SELECT does. Every hit must return the
// result of its own parameters and generation; stores stop once nothing
// hits, and a statement that starts repeating is served again from its
// second repeat on.
TEST(SelectResultCache, KeepsResultsOnlyWhileRunsRepeatAndNeverServesAWrongOne) {
  auto result_of = [](uint64_t generation, int64_t p) {
    QueryResult q;
    q.columns = {"v"};
    q.rows.push_back(Row{Value::integer(static_cast<int64_t>(generation) * 1000003 + p)});
    return q;
  };
  std::mt19937_64 rng(20261216);
  SelectResultCache cache;
  uint64_t generation = 1;
  struct Phase {
    int64_t pool;  // distinct parameter values drawn from
    int runs;
  };
  // Distinct values, then repeats, then distinct again, then one value.
  const Phase phases[] = {{1000000, 400}, {3, 300}, {1000000, 400}, {1, 50}};
  for (const Phase& phase : phases) {
    uint64_t stores = 0, hits = 0;
    for (int i = 0; i < phase.runs; ++i) {
      if (rng() % 97 == 0) ++generation;
      const std::vector<Value> params{Value::integer(static_cast<int64_t>(rng() % phase.pool))};
      const QueryResult want = result_of(generation, params[0].as_integer());
      if (auto hit = cache.lookup(generation, params)) {
        ASSERT_EQ(hit->rows.size(), 1u);
        ASSERT_EQ(hit->rows[0][0].as_integer(), want.rows[0][0].as_integer()) << "run " << i;
        ++hits;
        continue;
      }
      stores += cache.store(generation, params, want) ? 1 : 0;
    }
    if (phase.pool == 1000000) {
      // At most the unhit stores that end keeping, plus chance repeats.
      EXPECT_LE(stores, kResultCacheUnhitStores + 2) << "pool " << phase.pool;
    } else if (phase.pool == 1) {
      // One value: kept at its first repeat, then served until each new
      // generation, whose first run keeps it again.
      EXPECT_GE(hits, static_cast<uint64_t>(phase.runs) - 4);
    } else {
      EXPECT_GE(hits, static_cast<uint64_t>(phase.runs) / 4);
    }
  }
}

class ResultCacheRunTest : public CompiledTest {
 protected:
  uint64_t hits() { return read(compiled_counters().result_cache_hits); }
  std::string run(std::string_view sql, std::vector<Value> params = {}) {
    return render(compiled_->execute_params(sql, params), true);
  }
};

TEST_F(ResultCacheRunTest, RepeatsAreServedUntilACommit) {
  exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  exec("INSERT INTO t VALUES (1, 'a'), (2, 'b')");
  const std::string sql = "SELECT v FROM t WHERE id <= $1";
  const std::string first = run(sql, {Value::integer(2)});
  uint64_t before = hits();
  EXPECT_EQ(run(sql, {Value::integer(2)}), first);
  EXPECT_EQ(hits(), before + 1);
  EXPECT_EQ(run(sql, {Value::real(2.0)}), first);
  EXPECT_EQ(hits(), before + 1);
  exec("INSERT INTO t VALUES (0, 'z')");
  before = hits();
  EXPECT_NE(run(sql, {Value::integer(2)}), first);
  EXPECT_EQ(hits(), before);
  // A clock-reading query never has a cache.
  run("SELECT now()");
  before = hits();
  run("SELECT now()");
  EXPECT_EQ(hits(), before);
}

TEST_F(ResultCacheRunTest, WriteTransactionSeesItsOwnRowsAndStoresNothing) {
  exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)");
  exec("INSERT INTO t VALUES (1, 'a')");
  const std::string sql = "SELECT id FROM t WHERE id > $1";
  const std::string outside = run(sql, {Value::integer(0)});
  run(sql, {Value::integer(0)});
  const std::vector<Value> zero{Value::integer(0)};
  // The general road inside a write transaction decides the answer.
  std::string answers[2];
  uint64_t stores = 0, before = 0;
  for (int i = 0; i < 2; ++i) {
    Connection& c = i == 0 ? *plain_ : *compiled_;
    ASSERT_TRUE(c.execute("BEGIN"));
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (2, 'b')"));
    stores = read(compiled_counters().result_cache_stores);
    before = hits();
    answers[i] = render(c.execute_params(sql, zero), true);
    ASSERT_TRUE(c.execute("ROLLBACK"));
  }
  EXPECT_EQ(answers[1], answers[0]);
  if (answers[1].rfind("error", 0) != 0) EXPECT_NE(answers[1].find("1:2|"), std::string::npos) << answers[1];
  EXPECT_EQ(hits(), before);
  EXPECT_EQ(read(compiled_counters().result_cache_stores), stores);
  EXPECT_EQ(run(sql, zero), outside);
}

TEST_F(ResultCacheRunTest, RefusedGenerationKeepsNothingUntilTheNextCommit) {
  exec("CREATE TABLE t (id INTEGER PRIMARY KEY)");
  std::string values = "INSERT INTO t VALUES (1)";
  for (int i = 2; i <= 2341; ++i) values += ", (" + std::to_string(i) + ")";
  exec(values);
  const std::string sql = "SELECT id FROM t WHERE id <= $1";
  uint64_t before = hits();
  run(sql, {Value::integer(2341)});  // refused: one row too many
  run(sql, {Value::integer(1)});     // same generation: not kept either
  run(sql, {Value::integer(1)});
  EXPECT_EQ(hits(), before);
  // 2339 rows and one parameter: 26 + 32 + 2339 * 56 bytes fit.
  exec("DELETE FROM t WHERE id >= 2340");
  run(sql, {Value::integer(2341)});
  before = hits();
  run(sql, {Value::integer(2341)});
  EXPECT_EQ(hits(), before + 1);
}

TEST_F(ResultCacheRunTest, OtherStatementKindsAreRefused) {
  exec("CREATE TABLE t (id INTEGER PRIMARY KEY)");
  CompiledSelect select(std::nullopt, nullptr, nullptr, true);
  struct NoRoads final : GeneralExecutor {
    Result<ExecutionResult, SqlError> run_select_readonly(txn::ReadTxn&, const SelectQuery&) override {
      return ExecutionResult::empty();
    }
    Result<ExecutionResult, SqlError> run_select(txn::ReadTxn&, const SelectStmt&) override {
      return ExecutionResult::empty();
    }
    Result<ExecutionResult, SqlError> run_with_ctes(txn::WriteTxn&, const SelectQuery&) override {
      return ExecutionResult::empty();
    }
    Result<ExecutionResult, SqlError> run_general_write(txn::WriteTxn&, const Statement&) override {
      return ExecutionResult::empty();
    }
    const Schema& schema() const override { return *schema_; }
    Schema& write_schema() override { return *schema_; }
    Schema* schema_ = nullptr;
  } roads;
  txn::ReadTxn snapshot = db_->begin_read();
  Statement insert{InsertStmt{}};
  auto r = select.execute(roads, insert, {}, CompiledTxn(&snapshot));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "unsupported: CompiledSelect received non-SELECT statement");
  EXPECT_TRUE(select.execute_on_snapshot(db_->begin_read(), insert).snapshot.has_value());
}

}  // namespace
}  // namespace dz::sql::testing
