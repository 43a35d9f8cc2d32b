// CREATE TEMP TABLE through the connection, the literal INSERT fast path
// against the normal road, the cached statement across a schema change,
// recovery batches and an executor that throws.
#include <random>

#include "connection_fixture.hpp"
#include "sql/datetime/zones.hpp"
#include "sql/eval/value_text.hpp"
#include "sql/write/write_context.hpp"

namespace dz::sql::testing {
namespace {

std::vector<std::string> rows_text(Connection& c, std::string_view sql) {
  auto r = c.query(sql, {});
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().display());
  std::vector<std::string> out;
  if (!r) return out;
  for (const Row& row : r->rows) {
    std::string line;
    for (const Value& v : row) line += (line.empty() ? "" : "|") + value_display(v);
    out.push_back(line);
  }
  return out;
}

bool has_temp_tree(core::DatabaseHandle& db) {
  auto names = db.table_names();
  EXPECT_TRUE(names);
  for (const auto& n : *names) {
    if (n.find("__temp_") != std::string::npos) return true;
  }
  return false;
}

TEST_F(ConnectionTest, TempTablesVanishWithTheirConnection) {
  {
    auto c = open();
    ASSERT_EQ(run(*c, "CREATE TEMP TABLE tt (a INTEGER PRIMARY KEY, b TEXT UNIQUE)"), "ok");
    ASSERT_EQ(run(*c, "INSERT INTO tt VALUES (1, 'x')"), "ok");
    EXPECT_EQ(rows_text(*c, "SELECT b FROM tt"), std::vector<std::string>{"x"});
    EXPECT_EQ(run(*c, "CREATE TEMP TABLE TT (a INTEGER PRIMARY KEY)"), "table 'TT' already exists");
    // A view's name is taken as well: FROM would read the view.
    ASSERT_EQ(run(*c, "CREATE VIEW tv AS SELECT 1 AS one"), "ok");
    EXPECT_EQ(run(*c, "CREATE TEMP TABLE TV (a INTEGER PRIMARY KEY)"), "table 'TV' already exists");
    EXPECT_EQ(run(*c, "CREATE TEMP TABLE IF NOT EXISTS tt (a INTEGER PRIMARY KEY)"), "ok");
    EXPECT_EQ(c->temp_tables().size(), 1u);
    EXPECT_TRUE(has_temp_tree(*db_));
    // Another connection does not see the name.
    auto other = open();
    EXPECT_EQ(run(*other, "INSERT INTO tt VALUES (2, 'y')"), "table 'tt' not found");
  }
  EXPECT_FALSE(has_temp_tree(*db_));
  auto again = open();
  for (const std::string& t : again->tables()) EXPECT_EQ(t.find("__temp_"), std::string::npos) << t;
}

TEST_F(ConnectionTest, TempTableOfAFailedOrUndoneStatementLeavesNoName) {
  auto c = open();
  ASSERT_EQ(run(*c, "BEGIN"), "ok");
  ASSERT_EQ(run(*c, "SAVEPOINT s"), "ok");
  ASSERT_EQ(run(*c, "CREATE TEMP TABLE tt (a INTEGER PRIMARY KEY)"), "ok");
  EXPECT_EQ(c->temp_tables().size(), 1u);
  ASSERT_EQ(run(*c, "ROLLBACK TO SAVEPOINT s"), "ok");
  EXPECT_TRUE(c->temp_tables().empty());
  EXPECT_EQ(run(*c, "INSERT INTO tt VALUES (1)"), "table 'tt' not found");
  ASSERT_EQ(run(*c, "ROLLBACK"), "ok");
  EXPECT_EQ(run(*c, "CREATE TEMP TABLE bad (a INTEGER PRIMARY KEY, a INTEGER)").substr(0, 2), "du");
  EXPECT_TRUE(c->temp_tables().empty());
  ASSERT_EQ(run(*c, "BEGIN READ ONLY"), "ok");
  EXPECT_EQ(run(*c, "CREATE TEMP TABLE tt (a INTEGER PRIMARY KEY)"),
            "unsupported: cannot execute mutating statement inside a read-only transaction");
}

TEST_F(ConnectionTest, LiteralInsertsShareOneEntryAndStoreTheirValues) {
  auto c = open();
  ASSERT_EQ(run(*c, "CREATE TABLE t4 (id INTEGER PRIMARY KEY, a INTEGER, b REAL, c BOOLEAN, d TEXT)"), "ok");
  ASSERT_EQ(run(*c, "insert into t4 values (1, -7, 2.50, TRUE, null)"), "ok");
  ASSERT_EQ(run(*c, "insert into t4 values (2, 8, -0.25, false, 'it''s')"), "ok");
  EXPECT_TRUE(c->statement_cache().contains("insert into t4 values ($1, $2, $3, $4, $5)"));
  EXPECT_FALSE(c->statement_cache().contains("insert into t4 values (1, -7, 2.50, TRUE, null)"));
  EXPECT_EQ(rows_text(*c, "SELECT a, b, c, d FROM t4 ORDER BY id"),
            (std::vector<std::string>{"-7|2.5|TRUE|NULL", "8|-0.25|FALSE|it's"}));
  // Errors of the parameterized run are the statement's own.
  const std::string dup = "insert into t4 values (1, 0, 0.0, true, 'dup')";
  EXPECT_NE(run(*c, dup), "ok");
  EXPECT_EQ(run(*c, dup), run_params(*c, dup, {}));
}

TEST_F(ConnectionTest, LiteralInsertRunsTheCallersTextWhileATriggerIsEnabled) {
  auto c = open();
  ASSERT_EQ(run(*c, "CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)"), "ok");
  ASSERT_EQ(run(*c, "CREATE TABLE log (id INTEGER PRIMARY KEY, v INTEGER)"), "ok");
  ASSERT_EQ(run(*c, "CREATE TRIGGER tr AFTER INSERT ON t FOR EACH ROW BEGIN INSERT INTO log VALUES (NEW.id, NEW.v); END"),
            "ok");
  ASSERT_EQ(run(*c, "insert into t values (1, 10)"), "ok");
  EXPECT_TRUE(c->statement_cache().contains("insert into t values (1, 10)"));
  EXPECT_EQ(rows_text(*c, "SELECT v FROM log"), std::vector<std::string>{"10"});
}

// A stored expression of the target that holds a parameter or a subquery
// would see the values the fast path binds: the INSERT then runs on its own
// text, and its outcome is the one the same text has with a leading space,
// which the fast path never takes.
TEST_F(ConnectionTest, LiteralInsertRunsTheCallersTextWhileAStoredExpressionHoldsAParameterOrSubquery) {
  auto c = open();
  ASSERT_EQ(run(*c, "CREATE TABLE src (k INTEGER PRIMARY KEY)"), "ok");
  ASSERT_EQ(run(*c, "INSERT INTO src VALUES (7)"), "ok");
  const char* definitions[] = {
      "v INTEGER DEFAULT $1, w INTEGER",
      "v INTEGER DEFAULT ($1 + 1), w INTEGER",
      "v INTEGER DEFAULT (SELECT max(k) FROM src), w INTEGER",
      "v INTEGER, w INTEGER CHECK (w > $1)",
      "v INTEGER GENERATED ALWAYS AS (w + $1) STORED, w INTEGER",
  };
  size_t stored = 0;
  for (size_t i = 0; i < std::size(definitions); ++i) {
    SCOPED_TRACE(definitions[i]);
    const std::string d = "d" + std::to_string(i);
    if (run(*c, "CREATE TABLE " + d + " (id INTEGER PRIMARY KEY, " + definitions[i] + ")") != "ok") continue;
    ++stored;
    const std::string insert = "insert into " + d + " (id, w) values (1, 5)";
    const std::string fast = run(*c, insert);
    const std::string slow = run(*c, " insert into " + d + " (id, w) values (2, 5)");
    EXPECT_EQ(fast, slow);
    EXPECT_TRUE(c->statement_cache().contains(insert));
    // Both rows, when stored, hold the same values but for their keys.
    EXPECT_EQ(rows_text(*c, "SELECT count(DISTINCT v), count(*) FROM " + d),
              std::vector<std::string>{fast == "ok" ? "1|2" : "0|0"});
  }
  EXPECT_GE(stored, 3u);
  // Once no such expression is left the fast path takes the INSERT again.
  for (size_t i = 0; i < std::size(definitions); ++i) {
    ASSERT_EQ(run(*c, "DROP TABLE IF EXISTS d" + std::to_string(i)), "ok");
  }
  ASSERT_EQ(run(*c, "CREATE TABLE d (id INTEGER PRIMARY KEY, v INTEGER DEFAULT 3, w INTEGER)"), "ok");
  ASSERT_EQ(run(*c, "insert into d (id, w) values (1, 5)"), "ok");
  EXPECT_TRUE(c->statement_cache().contains("insert into d (id, w) values ($1, $2)"));
  EXPECT_FALSE(c->statement_cache().contains("insert into d (id, w) values (1, 5)"));
}

// 1000 random literal INSERTs through the fast path store exactly what the
// same texts store on the normal road.
TEST_F(ConnectionTest, LiteralFastPathStoresWhatTheNormalRoadStores) {
  const uint32_t seed = 1214;
  std::mt19937_64 rng(seed);
  auto c = open();
  for (const char* t : {"fast", "slow"}) {
    ASSERT_EQ(run(*c, std::string("CREATE TABLE ") + t + " (id INTEGER PRIMARY KEY, a INTEGER, b REAL, s TEXT, f BOOLEAN)"),
              "ok");
  }
  auto pick = [&](std::initializer_list<const char*> list) { return std::string(*(list.begin() + rng() % list.size())); };
  for (int i = 0; i < 1000; ++i) {
    std::string values = std::to_string(i) + ", ";
    values += pick({"9223372036854775807", "-9223372036854775808", "0", "-0", "42"}) + ", ";
    values += std::to_string(static_cast<int>(rng() % 2000) - 1000) + "." + std::to_string(rng() % 100) + ", ";
    values += pick({"'plain'", "'it''s'", "''''", "''", "NULL"}) + ", ";
    values += pick({"TRUE", "false", "NULL", "True"});
    const std::string kw = pick({"insert into", "INSERT INTO", "Insert  Into"});
    ASSERT_EQ(run(*c, kw + " fast values (" + values + ")"), "ok") << "seed " << seed << ": " << values;
    // With an empty parameter list the text takes the normal road.
    ASSERT_EQ(run_params(*c, kw + " slow values (" + values + ")", {}), "ok") << "seed " << seed << ": " << values;
  }
  EXPECT_EQ(rows_text(*c, "SELECT * FROM fast ORDER BY id"), rows_text(*c, "SELECT * FROM slow ORDER BY id"));
}

TEST_F(ConnectionTest, CachedSelectSeesAColumnAddedElsewhere) {
  auto c = open();
  auto other = open();
  ASSERT_EQ(run(*c, "CREATE TABLE t (id INTEGER PRIMARY KEY)"), "ok");
  ASSERT_EQ(run(*c, "INSERT INTO t VALUES (1)"), "ok");
  EXPECT_EQ(rows_text(*c, "SELECT * FROM t"), std::vector<std::string>{"1"});
  ASSERT_EQ(run(*other, "ALTER TABLE t ADD COLUMN d INTEGER DEFAULT 7"), "ok");
  EXPECT_EQ(rows_text(*c, "SELECT * FROM t"), std::vector<std::string>{"1|7"});
}

TEST_F(ConnectionTest, RecoveryBatchesAreAllOrNothing) {
  auto c = open();
  ASSERT_EQ(run(*c, "CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER UNIQUE)"), "ok");
  const std::vector<RecoveryStatement> mixed = {{"INSERT INTO t VALUES (1, 1)", {}}, {"SELECT 1", {}}};
  auto r = c->execute_recovery_batch(mixed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "unsupported: uncancelled recovery execution accepts only INSERT, UPDATE, or DELETE");
  const std::vector<RecoveryStatement> clash = {{"INSERT INTO t VALUES ($1, $2)", {Value::integer(1), Value::integer(1)}},
                                                {"INSERT INTO t VALUES (2, 1)", {}}};
  EXPECT_FALSE(c->execute_recovery_batch(clash));
  EXPECT_EQ(rows_text(*c, "SELECT count(*) FROM t"), std::vector<std::string>{"0"});
  // A tripped token does not stop a recovery batch.
  CancelFlag token = CancelFlag::make();
  token.cancel();
  db_->set_cancel(token);
  auto ok = c->execute_recovery("INSERT INTO t VALUES ($1, 2)", std::vector<Value>{Value::integer(2)});
  EXPECT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(run(*c, "INSERT INTO t VALUES (3, 3)"), "storage error: the operation was cancelled");
  db_->set_cancel(CancelFlag());
  EXPECT_EQ(rows_text(*c, "SELECT count(*) FROM t"), std::vector<std::string>{"1"});
  ASSERT_EQ(run(*c, "BEGIN"), "ok");
  EXPECT_EQ(c->execute_recovery("INSERT INTO t VALUES (5, 5)", {}).error().display(), "transaction already active");
  EXPECT_TRUE(c->in_transaction());
}

// An executor that throws: the statement's transaction is abandoned or
// marked failed, and every per-thread statement value is put back.
Result<ExecutionResult, SqlError> throwing_update(const WriteContext&, const UpdateStmt&, const CteMap*) {
  throw std::runtime_error("injected");
}

Result<ExecutionResult, SqlError> refusing_update(const WriteContext&, const UpdateStmt&, const CteMap*) {
  return fail(SqlError::unsupported("UPDATE is not available"));
}

void saved_refusal_installed() {
  WriteServices refusal;
  refusal.execute_update = refusing_update;
  install_write_services(refusal);
}

TEST_F(ConnectionTest, ExecutorExceptionLeavesNoStateBehind) {
  const WriteServices saved = write_services();
  WriteServices injected;
  injected.execute_update = throwing_update;
  install_write_services(injected);
  auto c = open();
  ASSERT_EQ(run(*c, "CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER)"), "ok");
  ASSERT_EQ(run(*c, "SET TIME ZONE 'Asia/Tokyo'"), "ok");
  EXPECT_THROW((void)c->execute("UPDATE t SET v = 1"), std::runtime_error);
  EXPECT_FALSE(c->in_transaction());
  EXPECT_FALSE(datetime_session_time_zone());
  EXPECT_FALSE(statement_clock_slot());
  ASSERT_EQ(run(*c, "BEGIN"), "ok");  // the writer was released
  ASSERT_EQ(run(*c, "INSERT INTO t VALUES (1, 1)"), "ok");
  EXPECT_THROW((void)c->execute("UPDATE t SET v = 2"), std::runtime_error);
  EXPECT_TRUE(c->in_transaction());
  EXPECT_FALSE(statement_timestamp_slot());
  EXPECT_EQ(run(*c, "INSERT INTO t VALUES (2, 2)"),
            "storage error: write transaction cannot be committed because an earlier mutation failed; roll it back");
  ASSERT_EQ(run(*c, "ROLLBACK"), "ok");
  // Fields left null keep what was installed: put back a refusal when no
  // UPDATE executor was there.
  if (saved.execute_update == nullptr) saved_refusal_installed();
  install_write_services(saved);
}

}  // namespace
}  // namespace dz::sql::testing
