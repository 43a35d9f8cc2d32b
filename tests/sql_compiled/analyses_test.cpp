// The compile-time analyses over parsed statements and a real catalog: the
// result-cache question, the context question of compiled writes, the key
// and projection facts, and which plan the compile step builds.
#include "sql/compiled/cacheability.hpp"
#include "sql/compiled/compile_statement.hpp"
#include "sql/compiled/compiled_delete.hpp"
#include "sql/compiled/compiled_insert.hpp"
#include "sql/compiled/compiled_select.hpp"
#include "sql/compiled/compiled_update.hpp"
#include "sql/compiled/plan_extraction.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql_compiled/compiled_fixture.hpp"

namespace dz::sql::testing {
namespace {

class AnalysesTest : public CompiledTest {
 protected:
  void SetUp() override {
    CompiledTest::SetUp();
    exec("CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, v TEXT, d DATE, e VECTOR(3))");
    exec("CREATE TABLE u (a INTEGER, b INTEGER, x INTEGER, PRIMARY KEY (a, b))");
    exec("CREATE TABLE n (name TEXT COLLATE NOCASE PRIMARY KEY, w INTEGER)");
    exec("CREATE TABLE stamped (id INTEGER PRIMARY KEY, at TIMESTAMP DEFAULT now())");
    exec("CREATE TABLE upper_named (\"Id\" INTEGER PRIMARY KEY, w INTEGER)");
    exec("CREATE VIEW plain_view AS SELECT id, v FROM t");
    exec("CREATE VIEW clock_view AS SELECT id, now() AS at FROM t");
    exec("CREATE MATERIALIZED VIEW mv AS SELECT id FROM t");
    ASSERT_TRUE(compiled_->refresh_schema());
  }

  Statement parse(std::string_view sql) {
    auto s = parse_sql(sql, false);
    EXPECT_TRUE(s) << sql << ": " << (s ? "" : s.error().display());
    return s ? std::move(*s) : Statement{};
  }
  const Schema& schema() { return compiled_->schema(); }

  // The WHERE of `SELECT * FROM table WHERE ...`.
  Expr where_of(std::string_view condition, std::string_view table = "t") {
    Statement s = parse("SELECT * FROM " + std::string(table) + " WHERE " + std::string(condition));
    const auto& q = std::get<SelectQuery>(s.v);
    return **std::get<Box<SelectStmt>>(q.body.v)->where_clause;
  }
};

TEST_F(AnalysesTest, ResultCacheQuestion) {
  struct Case {
    const char* sql;
    bool cacheable;
  };
  const Case cases[] = {
      {"SELECT id, v FROM t WHERE id = $1", true},
      {"SELECT DATE('2024-01-01')", true},
      {"SELECT DATE(d) FROM t", false},
      {"SELECT DATE('now')", false},
      {"SELECT now()", false},
      {"SELECT id FROM t WHERE id < (SELECT count(*) FROM t WHERE d < CURRENT_DATE)", false},
      {"SELECT random()", false},
      {"SELECT id FROM t ORDER BY e <-> '[1,2,3]' LIMIT 2", false},
      {"SELECT * FROM information_schema.tables", false},
      {"SELECT * FROM pg_matviews", false},
      {"WITH pg_matviews AS (SELECT 1 AS x) SELECT x FROM pg_matviews", true},
      {"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 5) SELECT n FROM r", true},
      {"WITH RECURSIVE r(n) AS (SELECT 1 UNION SELECT n + 1 FROM r WHERE n < 5) SELECT n FROM r", true},
      {"WITH RECURSIVE r(n) AS (SELECT 1 INTERSECT SELECT n + 1 FROM r WHERE n < 5) SELECT n FROM r", false},
      {"WITH x AS (DELETE FROM t RETURNING id) SELECT id FROM x", false},
      {"SELECT id FROM stamped", false},
      {"SELECT t.id FROM t JOIN stamped s ON s.id = t.id", false},
      {"SELECT id FROM plain_view", true},
      {"SELECT a.id FROM plain_view a JOIN plain_view b ON a.id = b.id", true},
      {"SELECT id FROM clock_view", false},
      {"SELECT id FROM mv", true},
      {"SELECT id FROM no_such_table", false},
      {"SELECT id, row_number() OVER (ORDER BY id) FROM t", true},
      {"SELECT id FROM t UNION SELECT id FROM stamped", false},
  };
  for (const Case& c : cases) {
    Statement s = parse(c.sql);
    CacheabilityContext ctx{schema(), {}, {}};
    EXPECT_EQ(query_is_cacheable(ctx, std::get<SelectQuery>(s.v)), c.cacheable) << c.sql;
    EXPECT_TRUE(ctx.cte_scope.empty()) << c.sql;
  }
  EXPECT_FALSE(table_columns_are_cacheable(schema(), schema().table("stamped")->columns));
  EXPECT_TRUE(table_columns_are_cacheable(schema(), schema().table("t")->columns));
}

TEST_F(AnalysesTest, ContextQuestion) {
  struct Case {
    const char* sql;
    bool context_free;
  };
  const Case cases[] = {
      {"UPDATE t SET k = k + 1 WHERE id = $1", true},
      {"UPDATE t SET k = (e <-> '[1,2,3]')::INTEGER", true},
      {"UPDATE t SET k = (SELECT 1) WHERE id = 1", false},
      {"UPDATE t SET k = 1 WHERE id IN (SELECT id FROM t)", false},
      {"UPDATE t SET d = CURRENT_DATE", false},
      {"INSERT INTO t (id, k) VALUES (1, 2)", true},
      {"INSERT INTO t (id, d) VALUES (1, DATE('now'))", false},
      {"DELETE FROM t WHERE k = 1 RETURNING now()", false},
      {"SELECT id FROM t WHERE k IN (SELECT k FROM t)", false},
      {"SELECT k, sum(k) OVER () FROM t", false},
  };
  for (const Case& c : cases) {
    bool flag = true;
    statement_visit_context_free(parse(c.sql), flag);
    EXPECT_EQ(flag, c.context_free) << c.sql;
  }
}

TEST_F(AnalysesTest, KeyRangeBounds) {
  using BO = BinaryOperator;
  struct Case {
    const char* where;
    bool ok;
    std::vector<std::pair<BO, std::string>> bounds;  // operand: literal text or $N
  };
  const Case cases[] = {
      {"k > 5 AND k <= $2", true, {{BO::Gt, "5"}, {BO::LtEq, "$2"}}},
      {"5 < k", true, {{BO::Gt, "5"}}},
      {"$1 >= k", true, {{BO::LtEq, "$1"}}},
      {"T.K > 1", true, {{BO::Gt, "1"}}},
      {"k > 5 AND x = 1", false, {}},
      {"k = 5", false, {}},
      {"k > id", false, {}},
      {"k > 1 OR k < 0", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<KeyRangeBound> bounds;
    const bool ok = collect_key_range_bounds(where_of(c.where), "k", bounds);
    EXPECT_EQ(ok, c.ok) << c.where;
    if (!ok) continue;
    ASSERT_EQ(bounds.size(), c.bounds.size()) << c.where;
    for (size_t i = 0; i < bounds.size(); ++i) {
      EXPECT_EQ(bounds[i].op, c.bounds[i].first) << c.where;
      const std::string operand = bounds[i].operand.is_parameter()
                                      ? "$" + std::to_string(std::get<uint64_t>(bounds[i].operand.source))
                                      : std::to_string(std::get<Value>(bounds[i].operand.source).as_integer());
      EXPECT_EQ(operand, c.bounds[i].second) << c.where;
    }
  }
  EXPECT_TRUE(expr_names_column("k", Expr(expr::Column{"K"})));
  EXPECT_TRUE(expr_names_column("k", Expr(expr::QualifiedColumn{"x", "k"})));
  EXPECT_FALSE(expr_names_column("k", Expr(expr::Column{"kk"})));
}

TEST_F(AnalysesTest, PrimaryKeyEqualities) {
  struct Case {
    const char* table;
    const char* where;
    std::optional<std::vector<std::string>> bound;
  };
  const std::vector<Case> cases = {
      {"u", "a = 1 AND b = $1", std::vector<std::string>{"1", "$1"}},
      {"u", "b = $2 AND 7 = a AND x > 3", std::vector<std::string>{"7", "$2"}},
      {"u", "a = 1", std::nullopt},
      {"u", "a = 1 OR b = 2", std::nullopt},
      {"u", "u.a = 1 AND u.b = 2", std::vector<std::string>{"1", "2"}},
      {"u", "u.b = 2 AND a = 1", std::vector<std::string>{"1", "2"}},
      {"u", "a = x AND b = 1", std::nullopt},
      {"t", "id = 1 AND id = 2", std::vector<std::string>{"2"}},
      {"t", "k = 1", std::nullopt},
      {"n", "name = 'x'", std::nullopt},
  };
  for (const Case& c : cases) {
    const TableSchema* table = schema().table(c.table);
    ASSERT_NE(table, nullptr);
    const PrimaryKeyTarget target{c.table, *table, [](std::string_view) { return false; }};
    auto bound = bind_primary_key_equalities(target, where_of(c.where, c.table));
    ASSERT_EQ(bound.has_value(), c.bound.has_value()) << c.where;
    if (!bound) continue;
    std::vector<std::string> got;
    for (const KeyOperand& o : *bound) {
      got.push_back(o.is_parameter() ? "$" + std::to_string(std::get<uint64_t>(o.source))
                                     : std::to_string(std::get<Value>(o.source).as_integer()));
    }
    EXPECT_EQ(got, *c.bound) << c.where;
  }
  // A key name that another joined table also has is not taken as the key.
  const PrimaryKeyTarget shared{"t", *schema().table("t"), [](std::string_view n) { return n == "id"; }};
  EXPECT_FALSE(bind_primary_key_equalities(shared, where_of("id = 1")));
  EXPECT_TRUE(bind_primary_key_equalities(shared, where_of("t.id = 1")));
  const PrimaryKeyTarget aliased{"x", *schema().table("t"), [](std::string_view) { return false; }};
  EXPECT_FALSE(bind_primary_key_equalities(aliased, where_of("t.id = 1")));
}

TEST_F(AnalysesTest, ProjectionPositionsAndAggregates) {
  auto items = [&](std::string_view list, std::string_view table) {
    Statement s = parse("SELECT " + std::string(list) + " FROM " + std::string(table));
    return std::get<Box<SelectStmt>>(std::get<SelectQuery>(s.v).body.v)->columns;
  };
  const auto& t = schema().table("t")->columns;
  EXPECT_EQ(projection_column_positions(items("*, V", "t"), t), (std::vector<size_t>{0, 1, 2, 3, 4, 2}));
  EXPECT_EQ(projection_column_positions(items("t.k, k", "t"), t), (std::vector<size_t>{1, 1}));
  EXPECT_FALSE(projection_column_positions(items("k + 1", "t"), t));
  EXPECT_FALSE(projection_column_positions(items("nope", "t"), t));
  EXPECT_FALSE(projection_column_positions(items("Id", "upper_named"), schema().table("upper_named")->columns));
  EXPECT_TRUE(select_items_aggregate_or_subquery(items("count(*)", "t")));
  EXPECT_TRUE(select_items_aggregate_or_subquery(items("id, (SELECT 1)", "t")));
  EXPECT_FALSE(select_items_aggregate_or_subquery(items("row_number() OVER ()", "t")));
  EXPECT_FALSE(select_items_aggregate_or_subquery(items("*", "t")));
}

TEST_F(AnalysesTest, CompileStepChoosesOnePlan) {
  enum Plan { None, Scan, Join, Compound, General };
  struct Case {
    const char* sql;
    Plan plan;
    bool cached;
  };
  const Case cases[] = {
      {"UPDATE t SET k = 1", None, false},
      {"DELETE FROM t", None, false},
      {"INSERT INTO t SELECT * FROM t", None, false},
      {"INSERT INTO plain_view (id) VALUES (1)", None, false},
      {"UPDATE t SET k = (SELECT 1) WHERE id = $1", None, false},
      {"UPDATE t SET k = 1 WHERE k = $1", None, false},
      {"UPDATE t SET nope = 1 WHERE id = $1", None, false},
      {"UPDATE mv SET id = 1 WHERE id = $1", None, false},
      {"DELETE FROM t WHERE id > $1", None, false},
      {"DELETE FROM n WHERE name = $1", None, false},
      {"EXPLAIN SELECT id FROM t", None, false},
      {"WITH x AS (DELETE FROM t RETURNING id) SELECT id FROM x", None, false},
      {"WITH x AS (SELECT now() AS n) SELECT n FROM x", None, false},
      {"SELECT id, now() FROM t WHERE id IN (SELECT id FROM t)", None, false},
      {"SELECT k, row_number() OVER (ORDER BY random()) FROM t", None, false},
      {"WITH x AS (SELECT id FROM t) SELECT id FROM x", General, true},
      {"SELECT v FROM t WHERE id = $1", Scan, true},
      {"SELECT v FROM t WHERE k > $1", Scan, true},
      {"SELECT v FROM t WHERE k > $1 AND d < CURRENT_DATE", Scan, false},
      {"SELECT v FROM t WHERE k IN (SELECT id FROM t)", General, true},
      {"SELECT v FROM t", General, true},
      {"SELECT t.v, u.x FROM t JOIN u ON u.a = t.id WHERE t.id = $1", Join, true},
      // A view that only filters merges into the statement that reads it.
      {"SELECT t.v FROM t JOIN plain_view p ON p.id = t.id", Join, true},
      {"SELECT id FROM t UNION SELECT a FROM u", Compound, true},
      {"SELECT id, id FROM t EXCEPT ALL SELECT a, b FROM u", Compound, true},
      {"SELECT id FROM t UNION SELECT a FROM u ORDER BY 1", General, true},
      {"SELECT id FROM t WHERE k = 1 UNION SELECT a FROM u", General, true},
      {"SELECT id FROM stamped UNION SELECT a FROM u", General, false},
      {"SELECT now()", General, false},
  };
  for (const Case& c : cases) {
    auto compiled = compile_statement(schema(), parse(c.sql), CompileSwitches{});
    if (c.plan == None) {
      EXPECT_EQ(compiled, nullptr) << c.sql;
      continue;
    }
    ASSERT_NE(compiled, nullptr) << c.sql;
    const auto* select = dynamic_cast<const CompiledSelect*>(compiled.get());
    ASSERT_NE(select, nullptr);
    EXPECT_EQ(select->has_scan_plan(), c.plan == Scan) << c.sql;
    EXPECT_EQ(select->has_join_plan(), c.plan == Join) << c.sql;
    EXPECT_EQ(select->has_compound_plan(), c.plan == Compound) << c.sql;
    EXPECT_EQ(select->has_result_cache(), c.cached) << c.sql;
    EXPECT_EQ(select->is_clock_free(), c.cached) << c.sql;
    EXPECT_EQ(select->needs_transaction_clock(), !c.cached) << c.sql;
    EXPECT_TRUE(select->needs_thread_params());
  }
  // The writes: which form, and whether a run needs the statement context.
  struct WriteCase {
    const char* sql;
    const char* form;
    bool clock_free;
  };
  const WriteCase writes[] = {
      {"INSERT INTO t (id, k) VALUES ($1, 2), (3, $2) RETURNING id", "insert", true},
      {"INSERT INTO stamped (id) VALUES ($1)", "insert", false},
      {"INSERT INTO t (id) VALUES ($1) RETURNING now()", "insert", false},
      {"UPDATE t SET k = $1 WHERE id = $2", "key", true},
      {"UPDATE u SET x = x + 1 WHERE b = $1 AND a = 2", "key", true},
      {"UPDATE t SET d = CURRENT_DATE WHERE id = $1", "key", false},
      {"UPDATE u SET x = 1 WHERE a >= $1 AND a < 9", "none", false},
      {"DELETE FROM t WHERE id = $1 AND k > 2", "delete", true},
      {"DELETE FROM t WHERE id = $1 AND d < CURRENT_DATE", "delete", false},
      {"DELETE FROM stamped WHERE id = $1", "delete", false},
  };
  for (const WriteCase& c : writes) {
    const Statement stmt = parse(c.sql);
    auto compiled = compile_statement(schema(), stmt, CompileSwitches{});
    std::string form = "none";
    if (dynamic_cast<const CompiledInsert*>(compiled.get())) form = "insert";
    if (auto* u = dynamic_cast<const CompiledUpdate*>(compiled.get())) form = u->has_key_form() ? "key" : "range";
    if (dynamic_cast<const CompiledDelete*>(compiled.get())) form = "delete";
    EXPECT_EQ(form, c.form) << c.sql;
    if (compiled) EXPECT_EQ(compiled->is_clock_free(), c.clock_free) << c.sql;
  }
  exec("CREATE TABLE plain (id INTEGER PRIMARY KEY, n INTEGER NOT NULL DEFAULT 0, s TEXT)");
  ASSERT_TRUE(compiled_->refresh_schema());
  const Statement range = parse("UPDATE plain SET n = n + 1 WHERE id >= $1 AND id < 9");
  auto ranged = compile_statement(schema(), range, CompileSwitches{});
  ASSERT_NE(dynamic_cast<const CompiledUpdate*>(ranged.get()), nullptr);
  EXPECT_TRUE(dynamic_cast<const CompiledUpdate&>(*ranged).has_range_form());
  // A SET column whose cells vary in size is rewritten row by row by the
  // general executor.
  EXPECT_EQ(compile_statement(schema(), parse("UPDATE plain SET s = 'x' WHERE id >= $1"), CompileSwitches{}),
            nullptr);
  CompileSwitches no_writes = parse_compile_switches("writes");
  EXPECT_EQ(compile_statement(schema(), range, no_writes), nullptr);

  // Each switch takes its path away.
  const Statement join = parse("SELECT t.v FROM t JOIN u ON u.a = t.id");
  CompileSwitches no_join;
  no_join.join = true;
  EXPECT_FALSE(dynamic_cast<CompiledSelect&>(*compile_statement(schema(), join, no_join)).has_join_plan());
  CompileSwitches all = parse_compile_switches(" scan, all ,bogus");
  EXPECT_TRUE(all.all && all.scan && !all.join);
  EXPECT_EQ(compile_statement(schema(), join, all), nullptr);
}

}  // namespace
}  // namespace dz::sql::testing
