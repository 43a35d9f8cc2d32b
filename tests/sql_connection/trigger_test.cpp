// Triggers fired by INSERT, UPDATE and DELETE through the connection: WHEN
// conditions, row images, UPDATE OF columns, statement triggers and the
// nesting limit. Triggers of one kind fire in the order of their names.
#include "connection_fixture.hpp"
#include "sql/eval/value_text.hpp"

namespace dz::sql::testing {
namespace {

class TriggerTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    c_ = open();
    ASSERT_NE(c_, nullptr);
    ok("CREATE TABLE log (id INTEGER PRIMARY KEY, tag TEXT)");
  }

  void ok(std::string_view sql) { ASSERT_EQ(run(*c_, sql), "ok") << sql; }
  void ok_all(std::initializer_list<std::string_view> sqls) {
    for (std::string_view s : sqls) ok(s);
  }
  std::string error(std::string_view sql) { return run(*c_, sql); }

  // The tags logged so far, in order, then the log emptied.
  std::vector<std::string> logged() {
    auto r = c_->query("SELECT tag FROM log ORDER BY id", {});
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    std::vector<std::string> out;
    if (r) {
      for (const Row& row : r->rows) out.push_back(value_display(row[0]));
    }
    EXPECT_EQ(run(*c_, "DELETE FROM log"), "ok");
    return out;
  }

  std::unique_ptr<Connection> c_;
};

using Lines = std::vector<std::string>;

TEST_F(TriggerTest, WhenConditionsFollowTheTruthRule) {
  ok_all({
      "CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER)",
      "CREATE TRIGGER w_a AFTER INSERT ON t FOR EACH ROW WHEN ('no') BEGIN INSERT INTO log (tag) VALUES ('text'); END",
      "CREATE TRIGGER w_b AFTER INSERT ON t FOR EACH ROW WHEN (1) BEGIN INSERT INTO log (tag) VALUES ('one'); END",
      "CREATE TRIGGER w_c AFTER INSERT ON t FOR EACH ROW WHEN (0) BEGIN INSERT INTO log (tag) VALUES ('zero'); END",
      "CREATE TRIGGER w_d AFTER INSERT ON t FOR EACH ROW WHEN (NEW.x > 5) BEGIN "
      "INSERT INTO log (tag) VALUES ('big ' || NEW.id); END",
      // A deletion has no NEW row: unqualified names read the OLD one.
      "CREATE TRIGGER w_gone AFTER DELETE ON t FOR EACH ROW WHEN (x > 5) BEGIN "
      "INSERT INTO log (tag) VALUES ('gone ' || OLD.id); END",
  });
  ok("INSERT INTO t VALUES (1, NULL), (2, 7)");
  EXPECT_EQ(logged(), (Lines{"text", "one", "text", "one", "big 2"}));
  ok("DELETE FROM t");
  EXPECT_EQ(logged(), (Lines{"gone 2"}));
}

TEST_F(TriggerTest, RowImagesOfUpdatesAndDeletes) {
  ok_all({
      "CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER)",
      "INSERT INTO t VALUES (1, 10), (2, 20)",
      "CREATE TRIGGER b_up BEFORE UPDATE ON t FOR EACH ROW BEGIN "
      "INSERT INTO log (tag) VALUES ('before ' || OLD.x || '>' || NEW.x); END",
      "CREATE TRIGGER a_up AFTER UPDATE ON t FOR EACH ROW BEGIN "
      "INSERT INTO log (tag) VALUES ('after ' || OLD.x || '>' || NEW.x); END",
      "CREATE TRIGGER s_up AFTER UPDATE ON t FOR EACH STATEMENT BEGIN INSERT INTO log (tag) VALUES ('stmt'); END",
      "CREATE TRIGGER a_del AFTER DELETE ON t FOR EACH ROW BEGIN INSERT INTO log (tag) VALUES ('del ' || OLD.id); END",
  });
  ok("UPDATE t SET x = x + 1");
  EXPECT_EQ(logged(), (Lines{"before 10>11", "after 10>11", "before 20>21", "after 20>21", "stmt"}));
  // Statement triggers fire for a statement that changes nothing.
  ok("UPDATE t SET x = 0 WHERE id > 5");
  EXPECT_EQ(logged(), (Lines{"stmt"}));
  ok("DELETE FROM t WHERE id = 2");
  EXPECT_EQ(logged(), (Lines{"del 2"}));
}

// A body's SELECT reads the firing row through NEW and OLD, in any letter
// case, in every clause, with a FROM list or without one.
TEST_F(TriggerTest, BodySelectsReadTheTriggerRowWithOrWithoutFrom) {
  ok_all({"CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER)", "CREATE TABLE one (k INTEGER PRIMARY KEY)",
          "INSERT INTO one VALUES (1)"});
  struct Case {
    const char* select;
    Lines logged;  // after inserting (3, 30) and updating x to 31
  };
  const Case cases[] = {
      {"SELECT 'n' || NEW.id", {"n3", "n3"}},
      {"SELECT 'n' || new.ID WHERE NEW.x > 30", {"n3"}},
      {R"(SELECT 'n' || "NEW".id || New.x ORDER BY NEW.x)", {"n330", "n331"}},
      {"SELECT 'n' || (SELECT NEW.id)", {"n3", "n3"}},
      {"SELECT 'o' || COALESCE(OLD.x, 0) || 'n' || NEW.x", {"o0n30", "o30n31"}},
      {"SELECT 'n' || max(NEW.x) HAVING count(NEW.id) = 1", {"n30", "n31"}},
      {"SELECT 'n' || NEW.id || k FROM one", {"n31", "n31"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.select);
    ok(std::string("CREATE TRIGGER ti AFTER INSERT ON t FOR EACH ROW BEGIN INSERT INTO log (tag) ") + c.select +
       "; END");
    ok(std::string("CREATE TRIGGER tu AFTER UPDATE ON t FOR EACH ROW BEGIN INSERT INTO log (tag) ") + c.select +
       "; END");
    ok("INSERT INTO t VALUES (3, 30)");
    ok("UPDATE t SET x = 31");
    EXPECT_EQ(logged(), c.logged);
    ok_all({"DROP TRIGGER ti", "DROP TRIGGER tu", "DELETE FROM t"});
  }
  // A name the row does not have is still refused, before any row.
  ok("CREATE TRIGGER ti AFTER INSERT ON t FOR EACH ROW BEGIN INSERT INTO log (tag) SELECT NEW.nope; END");
  EXPECT_EQ(error("INSERT INTO t VALUES (4, 40)"), "column 'nope' not found");
  EXPECT_EQ(logged(), Lines{});
}

TEST_F(TriggerTest, UpdateOfFiresForTheNamedColumnsOnly) {
  ok_all({
      "CREATE TABLE item (id INTEGER PRIMARY KEY, price INTEGER, qty INTEGER)",
      "INSERT INTO item VALUES (1, 5, 5)",
      "CREATE TRIGGER priced AFTER UPDATE OF price ON item FOR EACH ROW BEGIN "
      "INSERT INTO log (tag) VALUES ('row'); END",
      "CREATE TRIGGER priced_stmt AFTER UPDATE OF price ON item FOR EACH STATEMENT BEGIN "
      "INSERT INTO log (tag) VALUES ('stmt'); END",
  });
  ok("UPDATE item SET PRICE = 1");
  EXPECT_EQ(logged(), (Lines{"row", "stmt"}));
  ok("UPDATE item SET qty = 1");
  EXPECT_EQ(logged(), Lines{});
  // An upsert's update is an UPDATE of its SET columns.
  ok("INSERT INTO item VALUES (1, 0, 0) ON CONFLICT (id) DO UPDATE SET price = 9");
  EXPECT_EQ(logged(), (Lines{"row", "stmt"}));
  ok("INSERT INTO item VALUES (1, 0, 0) ON CONFLICT (id) DO UPDATE SET qty = 9");
  EXPECT_EQ(logged(), Lines{});
}

TEST_F(TriggerTest, RecursionStopsAtTheLimitAndTheStatementFailsWhole) {
  ok_all({
      "CREATE TABLE r (id INTEGER PRIMARY KEY, x INTEGER)",
      "CREATE TRIGGER again AFTER INSERT ON r FOR EACH ROW BEGIN "
      "INSERT INTO log (tag) VALUES ('x'); INSERT INTO r (x) VALUES (NEW.x + 1); END",
  });
  EXPECT_EQ(error("INSERT INTO r (x) VALUES (1)"), "unsupported: trigger recursion limit (32) exceeded");
  EXPECT_EQ(logged(), Lines{});
  auto r = c_->query("SELECT count(*) FROM r", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(value_display(r->rows[0][0]), "0");
}

}  // namespace
}  // namespace dz::sql::testing
