#include <gtest/gtest.h>

#include "sql/parser/convert/parse_sql.hpp"
#include "sql/write/nested_statement.hpp"
#include "write_fixture.hpp"

namespace dz::sql::testing {
namespace {

class InsertTriggers : public ::testing::Test {
 protected:
  void SetUp() override {
    install_test_select();
    test_select_reads().clear();
  }
};

TriggerDef trigger(std::string name, std::string table, TriggerTiming timing, TriggerGranularity granularity,
                   std::string body, std::optional<std::string> when = std::nullopt) {
  TriggerDef t;
  t.name = std::move(name);
  t.target = std::move(table);
  t.timing = timing;
  t.granularity = granularity;
  t.events = {TriggerEvent{TriggerEvent::Kind::Insert, {}}};
  t.body_sql = std::move(body);
  t.when_sql = std::move(when);
  return t;
}

constexpr auto kRow = TriggerGranularity::ForEachRow;
constexpr auto kStatement = TriggerGranularity::ForEachStatement;

TEST_F(InsertTriggers, AfterRowTriggersSeeEachRowBeforeTheNext) {
  WriteFixture f;
  f.create_table("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER)");
  f.create_table("CREATE TABLE log (id INTEGER PRIMARY KEY, n INTEGER)");
  f.add_trigger(trigger("count_rows", "t", TriggerTiming::After, kRow, "INSERT INTO log (n) SELECT count(*) FROM t"));
  EXPECT_EQ(f.count_of("INSERT INTO t VALUES (1, 0), (2, 0), (3, 0)"), 3u);
  EXPECT_EQ(show(f.rows("log")), "(1,1)(2,2)(3,3)");
}

TEST_F(InsertTriggers, WhenConditionsAndRowImages) {
  WriteFixture f;
  f.create_table("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER)");
  f.create_table("CREATE TABLE log (id INTEGER PRIMARY KEY, n INTEGER)");
  f.add_trigger(trigger("big", "t", TriggerTiming::After, kRow, "INSERT INTO log (n) VALUES (NEW.x)", "NEW.x > 5"));
  f.add_trigger(trigger("before", "t", TriggerTiming::Before, kRow, "INSERT INTO log (n) VALUES (-new.id)", "1"));
  f.add_trigger(trigger("never", "t", TriggerTiming::Before, kRow, "INSERT INTO log (n) VALUES (100)", "0"));
  TriggerDef off = trigger("off", "t", TriggerTiming::After, kRow, "INSERT INTO log (n) VALUES (200)");
  off.enabled = false;
  f.add_trigger(off);
  EXPECT_EQ(f.count_of("INSERT INTO t VALUES (1, NULL), (2, 3), (3, 7)"), 3u);
  EXPECT_EQ(show(f.rows("log")), "(1,-1)(2,-2)(3,-3)(4,7)");
}

TEST_F(InsertTriggers, StatementTriggersReadTheNewTable) {
  WriteFixture f;
  f.create_table("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER)");
  f.create_table("CREATE TABLE src (id INTEGER PRIMARY KEY, x INTEGER)");
  f.create_table("CREATE TABLE log (id INTEGER PRIMARY KEY, n INTEGER)");
  TriggerDef after = trigger("stmt", "t", TriggerTiming::After, kStatement, "INSERT INTO log (n) SELECT count(*) FROM nt");
  after.referencing = TransitionTables{"nt", std::nullopt};
  f.add_trigger(after);
  f.add_trigger(trigger("first", "t", TriggerTiming::Before, kStatement, "INSERT INTO log (n) VALUES (-1)"));
  ASSERT_EQ(f.count_of("INSERT INTO src VALUES (1, 1), (2, 2), (3, 3)"), 3u);
  test_select_reads().clear();
  EXPECT_EQ(f.count_of("INSERT INTO t VALUES (1, 1), (2, 2), (3, 3)"), 3u);
  EXPECT_EQ(f.count_of("INSERT INTO t SELECT * FROM src WHERE false"), 0u);
  EXPECT_EQ(f.count_of("INSERT INTO t SELECT * FROM src ON CONFLICT DO NOTHING"), 0u);
  EXPECT_EQ(show(f.rows("log")), "(1,-1)(2,3)(3,-1)(4,0)(5,-1)(6,0)");
  EXPECT_TRUE(f.schema().transition_tables.empty());
  size_t transition_reads = 0;
  for (const std::string& name : test_select_reads()) {
    if (name.rfind("__trans_t_", 0) != 0) continue;
    ++transition_reads;
    auto tree = f.txn().ensure_table(name);
    ASSERT_TRUE(tree);
    EXPECT_FALSE(tree->has_value()) << name;
  }
  EXPECT_EQ(transition_reads, 3u);
}

TEST_F(InsertTriggers, NestingStopsAtThirtyTwoLevels) {
  WriteFixture self;
  self.create_table("CREATE TABLE r (id INTEGER PRIMARY KEY, v INTEGER)");
  self.add_trigger(trigger("again", "r", TriggerTiming::After, kRow, "INSERT INTO r (v) VALUES (1)"));
  EXPECT_EQ(self.error_of("INSERT INTO r (v) VALUES (0)"), "unsupported: trigger recursion limit (32) exceeded");

  for (int levels : {32, 33}) {
    WriteFixture f;
    for (int i = 0; i <= levels; ++i) f.create_table("CREATE TABLE c" + std::to_string(i) + " (id INTEGER PRIMARY KEY)");
    for (int i = 0; i < levels; ++i) {
      f.add_trigger(trigger("n" + std::to_string(i), "c" + std::to_string(i), TriggerTiming::After, kRow,
                            "INSERT INTO c" + std::to_string(i + 1) + " VALUES (NEW.id)"));
    }
    auto r = f.run("INSERT INTO c0 VALUES (7)");
    if (levels == 32) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(f.rows("c32").size(), 1u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), "unsupported: trigger recursion limit (32) exceeded");
    }
  }
  // The depth is given back on every path: a later statement nests afresh.
  WriteFixture g;
  g.create_table("CREATE TABLE a (id INTEGER PRIMARY KEY)");
  g.create_table("CREATE TABLE b (id INTEGER PRIMARY KEY)");
  g.add_trigger(trigger("ab", "a", TriggerTiming::After, kRow, "INSERT INTO b VALUES (NEW.id)"));
  EXPECT_EQ(g.count_of("INSERT INTO a VALUES (1)"), 1u);
  EXPECT_EQ(g.rows("b").size(), 1u);
}

TEST_F(InsertTriggers, BodiesRefuseStatementsOtherThanDml) {
  WriteFixture f;
  f.create_table("CREATE TABLE t (id INTEGER PRIMARY KEY)");
  f.create_table("CREATE TABLE log (id INTEGER PRIMARY KEY)");
  f.add_trigger(trigger("ddl", "t", TriggerTiming::After, kRow,
                        "INSERT INTO log VALUES (NEW.id); CREATE TABLE z (a INTEGER)"));
  const std::string error = f.error_of("INSERT INTO t VALUES (1)");
  EXPECT_EQ(error.rfind("unsupported: trigger body cannot execute CreateTable", 0), 0u) << error;
  EXPECT_TRUE(f.rows("log").empty());
}

TEST_F(InsertTriggers, ViewsTakeRowsThroughInsteadOfTriggers) {
  WriteFixture f;
  f.create_table("CREATE TABLE base (id INTEGER PRIMARY KEY, name TEXT)");
  f.create_view("v", "SELECT id, name FROM base");
  TriggerDef instead = trigger("vi", "v", TriggerTiming::InsteadOf, kRow,
                               "INSERT INTO base VALUES (NEW.id * 10, NEW.name)");
  f.add_trigger(instead);
  auto r = f.run("INSERT INTO v (name, id) VALUES ('a', 1), ('b', 2) RETURNING id, name");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(show(r->query().rows), "(1,'a')(2,'b')");
  EXPECT_EQ(show(f.rows("base")), "(10,'a')(20,'b')");
  EXPECT_EQ(f.count_of("INSERT INTO v VALUES (3, 'c')"), 1u);
}

TEST_F(InsertTriggers, UpsertsFireInsertOrUpdateTriggersPerRow) {
  WriteFixture f;
  f.create_table("CREATE TABLE kv (k TEXT PRIMARY KEY, n INTEGER)");
  f.create_table("CREATE TABLE log (id INTEGER PRIMARY KEY, n INTEGER)");
  f.add_trigger(trigger("ins", "kv", TriggerTiming::After, kRow, "INSERT INTO log (n) VALUES (-NEW.n)"));
  TriggerDef upd = trigger("upd", "kv", TriggerTiming::After, kRow, "INSERT INTO log (n) VALUES (OLD.n * 100 + NEW.n)");
  upd.events = {TriggerEvent{TriggerEvent::Kind::Update, {"N"}}};
  f.add_trigger(upd);
  const std::string upsert = "INSERT INTO kv VALUES ('a', 1), ('b', 2), ('a', 3) ON CONFLICT (k) DO UPDATE SET n = excluded.n";
  EXPECT_EQ(f.count_of(upsert), 3u);
  EXPECT_EQ(show(f.rows("log")), "(1,-1)(2,-2)(3,103)");
}

TEST_F(InsertTriggers, UpsertsFireUpdateStatementTriggersWithTheChangedRows) {
  WriteFixture f;
  f.create_table("CREATE TABLE kv (k TEXT PRIMARY KEY, n INTEGER)");
  f.create_table("CREATE TABLE log (id INTEGER PRIMARY KEY, n INTEGER)");
  TriggerDef upd = trigger("upd", "kv", TriggerTiming::After, kStatement, "INSERT INTO log (n) SELECT count(*) FROM changed");
  upd.events = {TriggerEvent{TriggerEvent::Kind::Update, {}}};
  upd.referencing = TransitionTables{"changed", std::nullopt};
  f.add_trigger(upd);
  ASSERT_EQ(f.count_of("INSERT INTO kv VALUES ('a', 1), ('b', 1)"), 2u);
  EXPECT_EQ(f.count_of("INSERT INTO kv VALUES ('a', 2), ('b', 2), ('c', 2) ON CONFLICT (k) DO UPDATE SET n = 9"), 3u);
  EXPECT_EQ(show(f.rows("log")), "(1,2)");
  EXPECT_EQ(show(f.rows("kv")), "('a',9)('b',9)('c',2)");
}

TEST_F(InsertTriggers, RecursiveWithOverAWritingItemIsRefused) {
  WriteFixture f;
  f.create_table("CREATE TABLE t (id INTEGER PRIMARY KEY, b INTEGER)");
  auto parsed = parse_sql("WITH RECURSIVE i AS (INSERT INTO t (b) VALUES (7) RETURNING b) SELECT b FROM i", false);
  ASSERT_TRUE(parsed) << parsed.error().display();
  auto r = run_with_ctes(f.context(), std::get<SelectQuery>(parsed->v), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "unsupported: Recursive self-references in data-modifying statements are not allowed");
}

}  // namespace
}  // namespace dz::sql::testing
