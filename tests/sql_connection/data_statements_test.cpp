// The transaction machine with rows: statement-owned writes, the failure
// mark of an explicit write transaction, what another connection sees, and
// the deferred foreign-key checks at COMMIT.
#include "connection_fixture.hpp"

namespace dz::sql::testing {
namespace {

constexpr const char* kFailed =
    "storage error: write transaction cannot be committed because an earlier mutation failed; roll it back";

class DataTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    auto c = open();
    ASSERT_EQ(run(*c, "CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER UNIQUE)"), "ok");
  }
  static int64_t count(Connection& c, std::string_view table = "t") {
    auto r = c.query("SELECT count(*) FROM " + std::string(table), {});
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    if (!r || r->rows.size() != 1) return -1;
    return r->rows[0][0].as_integer();
  }
  // BEGIN, two rows, then a statement that fails after writing a row.
  static void enter_failed(Connection& c) {
    ASSERT_EQ(run(c, "BEGIN"), "ok");
    ASSERT_EQ(run(c, "INSERT INTO t VALUES (1, 1), (2, 2)"), "ok");
    ASSERT_NE(run(c, "INSERT INTO t VALUES (3, 3), (4, 1)"), "ok");
  }
};

TEST_F(DataTest, FailedTransactionAcceptsOnlyControlStatements) {
  struct Case {
    const char* sql;
    const char* answer;
    bool open_after;
  };
  const Case cases[] = {
      {"BEGIN", kFailed, true},
      {"SET TIME ZONE 'UTC'", kFailed, true},
      {"INSERT INTO t VALUES (9, 9)", kFailed, true},
      {"SELECT count(*) FROM t", kFailed, true},
      {"SAVEPOINT s", "ok", true},
      {"RELEASE SAVEPOINT x", "savepoint 'x' does not exist", true},
      {"ROLLBACK TO SAVEPOINT x", "savepoint 'x' does not exist", true},
      {"ROLLBACK", "ok", false},
      {"COMMIT", kFailed, false},
  };
  for (const Case& k : cases) {
    auto c = open();
    enter_failed(*c);
    EXPECT_EQ(run(*c, k.sql), k.answer) << k.sql;
    EXPECT_EQ(c->in_transaction(), k.open_after) << k.sql;
    if (c->in_transaction()) ASSERT_EQ(run(*c, "ROLLBACK"), "ok");
    EXPECT_EQ(count(*c), 0) << k.sql << ": nothing of the failed transaction is stored";
  }
}

TEST_F(DataTest, WritesInEachState) {
  auto c = open();
  auto other = open();
  // Idle: the INSERT owns its transaction and is visible at once.
  EXPECT_EQ(run(*c, "INSERT INTO t VALUES (9, 9)"), "ok");
  EXPECT_EQ(count(*other), 1);
  // ReadOnly: refused; reads see BEGIN's snapshot.
  ASSERT_EQ(run(*c, "BEGIN READ ONLY"), "ok");
  EXPECT_EQ(run(*c, "INSERT INTO t VALUES (10, 10)"),
            "unsupported: cannot execute mutating statement inside a read-only transaction");
  EXPECT_EQ(run(*other, "INSERT INTO t VALUES (11, 11)"), "ok");
  EXPECT_EQ(count(*c), 1);
  ASSERT_EQ(run(*c, "COMMIT"), "ok");
  EXPECT_EQ(count(*c), 2);
  // Writing: own rows are seen inside, by nobody else until COMMIT.
  ASSERT_EQ(run(*c, "BEGIN"), "ok");
  EXPECT_EQ(run(*c, "INSERT INTO t VALUES (12, 12)"), "ok");
  EXPECT_EQ(count(*other), 2);
  EXPECT_EQ(run(*other, "INSERT INTO t VALUES (13, 13)"), "storage error: a write transaction is already active");
  ASSERT_EQ(run(*c, "COMMIT"), "ok");
  EXPECT_EQ(count(*other), 3);
}

TEST_F(DataTest, FailedStatementWithoutChangesLeavesTheTransactionUsable) {
  auto c = open();
  ASSERT_EQ(run(*c, "BEGIN"), "ok");
  EXPECT_EQ(run(*c, "INSERT INTO nope VALUES (1)"), "table 'nope' not found");
  EXPECT_EQ(run(*c, "INSERT INTO t VALUES (1, 1)"), "ok");
  EXPECT_EQ(run(*c, "COMMIT"), "ok");
  EXPECT_EQ(count(*c), 1);
}

TEST_F(DataTest, RollbackToASavepointBeforeTheFailureHeals) {
  auto c = open();
  ASSERT_EQ(run(*c, "BEGIN"), "ok");
  ASSERT_EQ(run(*c, "INSERT INTO t VALUES (1, 1)"), "ok");
  ASSERT_EQ(run(*c, "SAVEPOINT s"), "ok");
  ASSERT_EQ(run(*c, "INSERT INTO t VALUES (2, 2)"), "ok");
  ASSERT_NE(run(*c, "INSERT INTO t VALUES (3, 3), (4, 1)"), "ok");
  EXPECT_EQ(run(*c, "INSERT INTO t VALUES (7, 7)"), kFailed);
  EXPECT_EQ(run(*c, "ROLLBACK TO SAVEPOINT s"), "ok");
  // The savepoint stays and captures again at the next mutation.
  ASSERT_EQ(run(*c, "INSERT INTO t VALUES (5, 5)"), "ok");
  ASSERT_EQ(run(*c, "ROLLBACK TO SAVEPOINT s"), "ok");
  ASSERT_EQ(run(*c, "INSERT INTO t VALUES (6, 6)"), "ok");
  EXPECT_EQ(run(*c, "COMMIT"), "ok");
  EXPECT_EQ(count(*c), 2);
}

TEST_F(DataTest, QueryOfAWriteReportsTheCount) {
  auto c = open();
  auto r = c->query("INSERT INTO t VALUES (1, 1)", {});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->columns, std::vector<std::string>{"rows_affected"});
  ASSERT_EQ(r->rows.size(), 1u);
  EXPECT_EQ(r->rows[0][0].as_integer(), 1);
  auto refused = c->query_read_only("INSERT INTO t VALUES (2, 2)", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "unsupported: bounded queries accept read-only SELECT statements only");
  EXPECT_EQ(count(*c), 1);
  auto rows = c->query_read_only("SELECT id FROM t WHERE v = $1", std::vector<Value>{Value::integer(1)});
  ASSERT_TRUE(rows) << rows.error().display();
  ASSERT_EQ(rows->rows.size(), 1u);
}

TEST_F(DataTest, ScriptStopsAtTheFirstError) {
  auto c = open();
  ScriptResult r = c->execute_script(
      "CREATE TABLE a(x INTEGER PRIMARY KEY); INSERT INTO a VALUES (1); INSERT INTO nope VALUES (1); "
      "INSERT INTO a VALUES (2)");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->display(), "table 'nope' not found");
  EXPECT_EQ(r.results.size(), 2u);
  EXPECT_EQ(count(*c, "a"), 1);
  ScriptResult txn = c->execute_script("BEGIN; INSERT INTO a VALUES (5); INSERT INTO a VALUES (6); COMMIT");
  EXPECT_FALSE(txn.error);
  EXPECT_EQ(count(*c, "a"), 3);
}

TEST_F(DataTest, FailingDdlLeavesTheSchemaAsBefore) {
  auto c = open();
  EXPECT_NE(run(*c, "CREATE TABLE bad (a INTEGER PRIMARY KEY, b INTEGER REFERENCES missing(x))"), "ok");
  EXPECT_FALSE(c->table_schema("bad"));
  EXPECT_EQ(run(*c, "CREATE TABLE bad (a INTEGER PRIMARY KEY)"), "ok");
  EXPECT_TRUE(c->table_schema("BAD"));
}

TEST_F(DataTest, ExplainRunsOnTheSlotsTransaction) {
  auto c = open();
  for (const char* sql : {"EXPLAIN SELECT * FROM t WHERE id = 1", "EXPLAIN UPDATE t SET v = 1"}) {
    auto r = c->query(sql, {});
    ASSERT_TRUE(r) << sql << ": " << r.error().display();
    EXPECT_EQ(r->columns, std::vector<std::string>{"plan"}) << sql;
    EXPECT_FALSE(r->rows.empty()) << sql;
  }
  ASSERT_EQ(run(*c, "BEGIN"), "ok");
  auto in_write = c->query("EXPLAIN SELECT * FROM t", {});
  EXPECT_TRUE(in_write) << in_write.error().display();
  ASSERT_EQ(run(*c, "ROLLBACK"), "ok");
  ASSERT_EQ(run(*c, "BEGIN READ ONLY"), "ok");
  // EXPLAIN ANALYZE of a write is a write: refused like the write itself.
  EXPECT_EQ(run(*c, "EXPLAIN ANALYZE UPDATE t SET v = 1"),
            "unsupported: cannot execute mutating statement inside a read-only transaction");
  EXPECT_EQ(run(*c, "UPDATE t SET v = 1"), "unsupported: cannot execute mutating statement inside a read-only transaction");
}

class DeferredFkTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    c_ = open();
    ASSERT_EQ(run(*c_, "CREATE TABLE p (id INTEGER PRIMARY KEY)"), "ok");
    ASSERT_EQ(run(*c_, "CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id) DEFERRABLE INITIALLY "
                       "DEFERRED)"),
              "ok");
  }
  int64_t rows(std::string_view table) {
    auto r = c_->query("SELECT count(*) FROM " + std::string(table), {});
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r && r->rows.size() == 1 ? r->rows[0][0].as_integer() : -1;
  }
  std::unique_ptr<Connection> c_;
};

TEST_F(DeferredFkTest, ParentInsertedLaterPasses) {
  for (const char* sql : {"BEGIN", "INSERT INTO c VALUES (1, 5)", "INSERT INTO p VALUES (5)"}) {
    ASSERT_EQ(run(*c_, sql), "ok") << sql;
  }
  EXPECT_EQ(run(*c_, "COMMIT"), "ok");
  EXPECT_EQ(rows("c"), 1);
}

TEST_F(DeferredFkTest, MissingParentFailsAtCommitThroughRenames) {
  // Each rename is undone with the failed transaction, so c stays.
  const std::vector<std::vector<const char*>> cases = {
      {},
      {"ALTER TABLE c RENAME TO k"},
      {"ALTER TABLE c RENAME COLUMN pid TO q"},
      {"ALTER TABLE p RENAME TO pp"},
      {"SAVEPOINT s", "ALTER TABLE c RENAME TO k", "ROLLBACK TO SAVEPOINT s"},
      {"SAVEPOINT s", "ALTER TABLE c RENAME COLUMN pid TO q", "ROLLBACK TO SAVEPOINT s"},
  };
  for (const auto& between : cases) {
    std::string trace;
    ASSERT_EQ(run(*c_, "BEGIN"), "ok");
    ASSERT_EQ(run(*c_, "INSERT INTO c VALUES (1, 5)"), "ok");
    for (const char* sql : between) {
      trace += std::string(sql) + "; ";
      ASSERT_EQ(run(*c_, sql), "ok") << sql;
    }
    const std::string got = run(*c_, "COMMIT");
    EXPECT_EQ(got.rfind("FOREIGN KEY constraint violated: p", 0), 0u) << trace << got;
    EXPECT_FALSE(c_->in_transaction());
    EXPECT_EQ(rows("c"), 0) << trace;
  }
  // Outside a transaction the statement's own commit checks it.
  EXPECT_EQ(run(*c_, "INSERT INTO c VALUES (1, 5)").rfind("FOREIGN KEY constraint violated: p", 0), 0u);
  EXPECT_EQ(rows("c"), 0);
}

TEST_F(DeferredFkTest, DroppingTheChildDropsTheCheck) {
  for (const char* sql : {"BEGIN", "INSERT INTO c VALUES (1, 5)", "DROP TABLE c"}) {
    ASSERT_EQ(run(*c_, sql), "ok") << sql;
  }
  EXPECT_EQ(run(*c_, "COMMIT"), "ok");
}

}  // namespace
}  // namespace dz::sql::testing
