// Correlated subqueries read by key whose WHERE holds conditions that can
// raise an error (`u.v / u.d > t.v`): the keyed road answers with the rows,
// or the error, that running the subquery for each outer row gives, with
// and without an index on the key column, and reads the inner table once
// (twice with the outer row whose query raises) instead of once per outer
// row.
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "connection_fixture.hpp"
#include "sql/eval/value_text.hpp"
#include "sql/select/road_switches.hpp"

namespace dz::sql::testing {
namespace {

class KeyedSubqueryErrors : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    // Every answer comes from the executor, none from the result cache.
    ::setenv("DADIDAZOD_DEBUG_NO_COMPILE", "result_cache", 1);
    conn_ = open();
    ::unsetenv("DADIDAZOD_DEBUG_NO_COMPILE");
    ASSERT_NE(conn_, nullptr);
  }
  void TearDown() override {
    select_road_switches().keyed_subqueries = true;
    conn_.reset();
    ConnectionTest::TearDown();
  }

  struct Outcome {
    std::string text;  // a line per row, or the error
    uint64_t scanned = 0;
  };

  // The query's outcome on the keyed road, or on the per-row road.
  Outcome outcome(const std::string& sql, bool keyed) {
    select_road_switches().keyed_subqueries = keyed;
    const uint64_t before = db_->manager().scanned_entries();
    auto r = conn_->query(sql, {});
    Outcome out;
    out.scanned = db_->manager().scanned_entries() - before;
    select_road_switches().keyed_subqueries = true;
    if (!r) {
      out.text = "error: " + r.error().display();
      return out;
    }
    for (const Row& row : r->rows) {
      for (const Value& v : row) out.text += (v.is_null() ? "NULL" : value_display(v)) + "|";
      out.text += "\n";
    }
    return out;
  }

  void insert(const std::string& table, const std::vector<std::vector<Value>>& rows) {
    ASSERT_EQ(run(*conn_, "BEGIN"), "ok");
    for (const auto& row : rows) {
      std::string marks;
      for (size_t i = 0; i < row.size(); ++i) marks += fmt::format("{}${}", i == 0 ? "" : ", ", i + 1);
      ASSERT_EQ(run_params(*conn_, fmt::format("INSERT INTO {} VALUES ({})", table, marks), row), "ok");
    }
    ASSERT_EQ(run(*conn_, "COMMIT"), "ok");
  }

  std::unique_ptr<Connection> conn_;
};

Value I(int64_t v) { return Value::integer(v); }
Value T(std::string v) { return Value::text(std::move(v)); }
Value N() { return Value::null(); }

TEST_F(KeyedSubqueryErrors, RaiseWhatThePerRowQueryRaisesAndReadTheInnerTableOnce) {
  constexpr int64_t n = 120;
  ASSERT_EQ(run(*conn_, "CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER, w TEXT)"), "ok");
  ASSERT_EQ(run(*conn_, "CREATE TABLE u (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER, d INTEGER, s TEXT)"), "ok");
  ASSERT_EQ(run(*conn_, "CREATE TABLE e (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER)"), "ok");
  std::vector<std::vector<Value>> t;
  std::vector<std::vector<Value>> u;
  const char* const words[] = {"a", "B", "c", "D"};
  for (int64_t i = 1; i <= n; ++i) {
    t.push_back({I(i), I(i), I(i % 7), T(words[i % 4])});
    u.push_back({I(i), I((i * 37) % n + 1), I(i % 5 + 1), I(1), T(words[i % 3])});
  }
  // The last outer row with a key (and a NULL one after it); its key group
  // holds a row the divisions by d hold for, then one they divide by zero.
  t.push_back({I(n + 1), N(), I(3), T("a")});
  u.push_back({I(1001), I(n), I(100), I(1), T("x")});
  u.push_back({I(1002), I(n), I(5), I(0), T("y")});
  // A NULL key and a zero v: `10 / u.v` raises on it where the per-row
  // query tests it, that is on a full read of u, not through an index.
  u.push_back({I(1003), N(), I(0), I(1), N()});
  insert("t", t);
  insert("u", u);
  const uint64_t outer_rows = t.size();
  const uint64_t inner_rows = u.size();

  struct Case {
    std::string sql;
    int reads;  // full reads of u the keyed road may make without an index; 0: unbounded
  };
  const std::string ids = "SELECT t.id FROM t WHERE ";
  const Case cases[] = {
      {ids + "EXISTS (SELECT 1 FROM u WHERE u.k = t.id AND u.v + 1 > t.v)", 1},
      {ids + "NOT EXISTS (SELECT 1 FROM u WHERE u.k = t.id AND lower(u.s) = t.w)", 1},
      {ids + "EXISTS (SELECT 1 FROM u WHERE u.k = t.id AND u.v / 2 > t.v)", 1},
      {ids + "t.v NOT IN (SELECT u.v % 4 FROM u WHERE u.k = t.id AND u.v * 2 > t.v)", 1},
      {ids + "t.v IN (SELECT u.v - 1 FROM u WHERE t.id = u.k AND abs(u.v - t.v) < 3)", 1},
      // Division by zero on the second matching row of outer row n, after
      // a row that satisfies the condition: the per-row query reads both.
      {ids + "EXISTS (SELECT 1 FROM u WHERE u.k = t.id AND u.v / u.d > t.v)", 2},
      {ids + "NOT EXISTS (SELECT * FROM u WHERE t.id = u.k AND u.v / u.d < t.v)", 2},
      {ids + "t.v IN (SELECT u.v FROM u WHERE u.k = t.id AND u.v / u.d >= 0)", 2},
      {ids + "t.v NOT IN (SELECT u.v FROM u WHERE u.k = t.id AND t.v / u.d >= 0)", 2},
      {"SELECT t.id, EXISTS (SELECT 1 FROM u WHERE u.k = t.id AND u.v / u.d > t.v) FROM t", 2},
      {ids + "t.v = 6 OR EXISTS (SELECT 1 FROM u WHERE u.k = t.id AND u.v / u.d > t.v)", 2},
      // The outer row with a NULL key is left to its own query, which tests
      // every row of u: 10 / 0 on row 1001 with outer row n + 1 alone.
      {ids + "EXISTS (SELECT 1 FROM u WHERE u.k = t.k AND u.v - 1 >= t.v)", 2},
      {ids + "NOT EXISTS (SELECT 1 FROM u WHERE u.k = t.k AND u.v - 1 >= t.v)", 2},
      {ids + "EXISTS (SELECT 1 FROM u WHERE u.k = t.k AND 10 / (u.v - t.v - 97) > 0)", 2},
      // The row with the NULL key, or the condition written before the key.
      {ids + "EXISTS (SELECT 1 FROM u WHERE u.k = t.id AND 10 / u.v > 0)", 2},
      {ids + "EXISTS (SELECT 1 FROM u WHERE u.v / u.d > t.v AND u.k = t.id)", 0},
      {ids + "EXISTS (SELECT 1 FROM u WHERE 10 / (u.v - t.v - 97) > 0 AND u.k = t.id)", 0},
      // Conjuncts with subqueries in the order the per-row road takes them:
      // the scalar subquery returns several rows for outer row n + 1 only,
      // which the EXISTS after it rejects.
      {ids + "(SELECT u.v FROM u WHERE u.id = t.id OR t.id > " + std::to_string(n) +
           ") > 0 AND EXISTS (SELECT 1 FROM u WHERE u.k = t.id)",
       0},
      {ids + "EXISTS (SELECT 1 FROM u WHERE u.k = t.id) AND (SELECT u.v FROM u WHERE u.id = t.id OR t.id > " +
           std::to_string(n) + ") > 0",
       0},
      {ids + "t.v IN (SELECT u.v FROM u WHERE u.k = t.id) AND EXISTS (SELECT 1 FROM u WHERE u.k = t.id AND "
             "u.v / u.d > t.v)",
       0},
      // Nothing to read on one side: nothing raised.
      {ids + "EXISTS (SELECT 1 FROM e WHERE e.k = t.id AND 1 / e.v > 0)", 1},
      {ids + "NOT EXISTS (SELECT 1 FROM e WHERE e.k = t.id AND 1 / e.v > 0)", 1},
      {"SELECT e.id FROM e WHERE EXISTS (SELECT 1 FROM u WHERE u.k = e.k AND 1 / u.d > 0)", 1},
  };
  for (bool indexed : {false, true}) {
    if (indexed) ASSERT_EQ(run(*conn_, "CREATE INDEX u_k ON u (k)"), "ok");
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} (index: {})", c.sql, indexed));
      const Outcome per_row = outcome(c.sql, false);
      const Outcome keyed = outcome(c.sql, true);
      EXPECT_EQ(keyed.text, per_row.text);
      if (!indexed && c.reads > 0) EXPECT_LE(keyed.scanned, outer_rows + c.reads * inner_rows);
    }
  }
  // The cases meet both answers.
  EXPECT_EQ(outcome(cases[5].sql, true).text, "error: division by zero");
  EXPECT_NE(outcome(cases[0].sql, true).text.find('|'), std::string::npos);
}

// Random tables with NULLs and zeros, random subqueries whose conditions
// divide by columns or cast texts in any order around the keys: the keyed
// road answers every statement as the per-row road does, and reads far
// less. A text that does not cast names its row in the error, so the first
// row that raises must be the same.
TEST_F(KeyedSubqueryErrors, RandomStatementsAgreeWithThePerRowRoad) {
  const uint32_t seed = std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261218u;
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  auto pick = [&](const auto& options) { return options[rng() % std::size(options)]; };
  const char* const keys[] = {"u.k = t.k", "t.k = u.k", "u.k = t.id", "u.k = t.k AND u.v = t.v"};
  const char* const fallible[] = {"u.v / u.d > t.v",       "t.v / u.d < 2",
                                  "u.v % t.d = 0",         "10 / (u.v - t.v) > 1",
                                  "abs(u.v) / t.d >= 1",   "u.v + t.d > 2",
                                  "CAST(u.c AS INTEGER) > t.v", "u.v < CAST(t.c AS INTEGER) + u.d"};
  const char* const quiet[] = {"u.v > t.v", "u.d IS NULL", "u.s = t.s", "u.v <> 2"};
  const char* const forms[] = {"SELECT t.id FROM t WHERE EXISTS ({})",
                               "SELECT t.id FROM t WHERE NOT EXISTS ({})",
                               "SELECT t.id FROM t WHERE t.v IN ({})",
                               "SELECT t.id FROM t WHERE t.d NOT IN ({})",
                               "SELECT t.id, EXISTS ({}) FROM t",
                               "SELECT t.id FROM t WHERE t.v > 0 AND EXISTS ({})",
                               "SELECT t.id FROM t WHERE t.v IN (SELECT v FROM u WHERE u.k = t.id) AND EXISTS ({})",
                               "SELECT t.id FROM t WHERE NOT EXISTS ({}) AND t.d IN (SELECT d FROM u WHERE u.k = t.k)"};
  for (const char* table : {"t", "u"}) {
    ASSERT_EQ(run(*conn_, fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER, d INTEGER, "
                                      "s TEXT, c TEXT)",
                                      table)),
              "ok");
  }
  uint64_t keyed_reads = 0;
  uint64_t per_row_reads = 0;
  size_t errors = 0;
  for (int round = 0; round < 6; ++round) {
    ASSERT_EQ(run(*conn_, "DELETE FROM t"), "ok");
    ASSERT_EQ(run(*conn_, "DELETE FROM u"), "ok");
    if (round == 3) ASSERT_EQ(run(*conn_, "CREATE INDEX u_k ON u (k)"), "ok");
    for (const char* table : {"t", "u"}) {
      std::vector<std::vector<Value>> rows;
      const int count = 20 + int(rng() % 40);
      // Zeros and NULLs rare enough that most statements answer.
      auto value = [&](int zero_in) -> Value {
        const uint32_t r = rng() % 100;
        if (r < 4) return N();
        if (int(r) < 4 + zero_in) return I(0);
        return I(1 + int64_t(rng() % 6));
      };
      for (int i = 1; i <= count; ++i) {
        rows.push_back({I(i), value(0), value(3), value(2), rng() % 8 == 0 ? N() : T(rng() % 2 ? "a" : "b"),
                        T(rng() % 40 == 0 ? fmt::format("x{}{}", table, i) : std::to_string(rng() % 5))});
      }
      insert(table, rows);
    }
    for (int s = 0; s < 40; ++s) {
      std::vector<std::string> conjuncts{pick(keys)};
      for (int c = int(rng() % 3); c > 0; --c) conjuncts.push_back(rng() % 2 ? pick(fallible) : pick(quiet));
      std::shuffle(conjuncts.begin(), conjuncts.end(), rng);
      std::string where;
      for (const std::string& c : conjuncts) where += (where.empty() ? "" : " AND ") + c;
      const std::string item = rng() % 2 ? "1" : "u.v";
      const std::string sql = fmt::format(fmt::runtime(pick(forms)), fmt::format("SELECT {} FROM u WHERE {}", item, where));
      SCOPED_TRACE(sql);
      const Outcome per_row = outcome(sql, false);
      const Outcome keyed = outcome(sql, true);
      ASSERT_EQ(keyed.text, per_row.text);
      // With the index, the per-row road reads each row's matches through it
      // as well; the fraction is the keyed road's gain over whole reads.
      if (round < 3) {
        keyed_reads += keyed.scanned;
        per_row_reads += per_row.scanned;
      }
      errors += keyed.text.starts_with("error: ");
    }
  }
  // Both answers occur, and without an index the keyed road reads a
  // fraction of the rows.
  EXPECT_GT(errors, 10u);
  EXPECT_LT(errors, 200u);
  EXPECT_LT(keyed_reads * 3, per_row_reads) << keyed_reads << " vs " << per_row_reads;
}

}  // namespace
}  // namespace dz::sql::testing
