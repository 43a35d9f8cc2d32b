// Compiled INSERT, UPDATE and DELETE against the general executor: seeded
// random statements of many shapes (secondary and unique indexes, CHECK,
// NOT NULL, generated columns, a foreign key, composite keys, RETURNING,
// ON CONFLICT, key ranges patched in place, parameters of every kind), in
// and out of explicit transactions and savepoints, with catalog changes in
// between, run on two databases: one whose connection compiles and one
// whose connection never does. Every outcome and, at every checkpoint,
// every stored key and value of every table and index tree must be equal.
#include <random>

#include "sql/compiled/counters.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql_compiled/compiled_fixture.hpp"
#include "txn/write_visit.hpp"

namespace dz::sql::testing {
namespace {

const char* const kSchema[] = {
    "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL CHECK (c IS NULL OR c >= 0), "
    "d INTEGER NOT NULL DEFAULT 7)",
    "CREATE INDEX t_a ON t (a)",
    "CREATE UNIQUE INDEX t_b ON t (b)",
    "CREATE TABLE p (id INTEGER PRIMARY KEY, n INTEGER NOT NULL DEFAULT 0, m INTEGER NOT NULL DEFAULT 1, s TEXT)",
    "CREATE TABLE k (x INTEGER, y TEXT, v INTEGER CHECK (v < 100), PRIMARY KEY (x, y))",
    "CREATE TABLE g (id INTEGER PRIMARY KEY, a INTEGER, twice INTEGER GENERATED ALWAYS AS (a * 2) STORED, "
    "plus INTEGER GENERATED ALWAYS AS (a + 1) VIRTUAL)",
    "CREATE TABLE par (id INTEGER PRIMARY KEY)",
    "CREATE TABLE ch (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES par (id), v INTEGER)",
    "CREATE TABLE nk (a INTEGER, b TEXT)",
    "CREATE TABLE log (id INTEGER)",
    "INSERT INTO par VALUES (1), (2), (3)",
};

// A statement text and how many parameters it takes.
struct Shape {
  const char* sql;
  int params;
};

const Shape kWrites[] = {
    {"INSERT INTO t VALUES ($1, $2, $3, $4, $5)", 5},
    {"INSERT INTO t (id, a, b) VALUES ($1, $2, $3)", 3},
    {"INSERT INTO t (id, a) VALUES ($1, $2), ($3, $4)", 4},
    {"INSERT INTO t (a, b) VALUES ($1, $2) RETURNING id, a, b, d", 2},
    {"INSERT INTO t VALUES ($1, $2, $3, $4, $5) RETURNING *", 5},
    {"INSERT INTO t (id, a, b) VALUES ($1, $2, $3) ON CONFLICT (id) DO NOTHING", 3},
    {"INSERT INTO t (id, a, b) VALUES ($1, $2, $3) ON CONFLICT (id) DO UPDATE SET a = excluded.a + t.a", 3},
    {"INSERT INTO t (id, b) VALUES ($1, $2) ON CONFLICT (b) DO UPDATE SET c = $3 RETURNING id, c", 3},
    {"INSERT INTO t (id, a, nope) VALUES ($1, $2, $3)", 3},
    {"INSERT INTO p (id, n) VALUES ($1, $2)", 2},
    {"INSERT INTO p VALUES ($1, $2, $3, $4) ON CONFLICT (id) DO UPDATE SET n = p.n + 1", 4},
    {"INSERT INTO k VALUES ($1, $2, $3)", 3},
    {"INSERT INTO g (id, a) VALUES ($1, $2) RETURNING twice, plus", 2},
    {"INSERT INTO ch VALUES ($1, $2, $3)", 3},
    {"INSERT INTO nk VALUES ($1, $2)", 2},
    {"UPDATE t SET a = $1, c = $2 WHERE id = $3", 3},
    {"UPDATE t SET a = $1 WHERE id = $2 RETURNING id, a, b", 2},
    {"UPDATE t SET d = $1 WHERE id = $2", 2},
    {"UPDATE t SET b = $1 WHERE id = $2", 2},
    {"UPDATE t SET c = c - $1 WHERE id = $2 RETURNING c", 2},
    {"UPDATE t SET id = $1 WHERE id = $2", 2},
    {"UPDATE t SET a = a + 1 WHERE id = $1 AND a > $2", 2},
    {"UPDATE t SET a = $1 WHERE $2 = t.id", 2},
    {"UPDATE t SET a = $1 WHERE id = $2 AND id = $3", 3},
    {"UPDATE t SET nope = $1 WHERE id = $2", 2},
    {"UPDATE p SET n = n + $1 WHERE id = $2", 2},
    {"UPDATE p SET s = $1, m = m * 2 WHERE id = $2", 2},
    {"UPDATE p SET n = $1 WHERE id > $2 AND id <= $3", 3},
    {"UPDATE p SET n = n + 1, m = $1 WHERE id >= $2 AND id < $3", 3},
    {"UPDATE p SET m = $1 WHERE $2 < id", 2},
    {"UPDATE p SET n = $1 WHERE id = $2 AND n < $3", 3},
    {"UPDATE k SET v = $1 WHERE x = $2 AND y = $3", 3},
    {"UPDATE k SET v = v + $1 WHERE y = $2 AND x = $3 RETURNING x, y, v", 3},
    {"UPDATE g SET a = $1 WHERE id = $2 RETURNING twice, plus", 2},
    {"UPDATE ch SET pid = $1 WHERE id = $2", 2},
    {"DELETE FROM t WHERE id = $1", 1},
    {"DELETE FROM t WHERE id = $1 RETURNING *", 1},
    {"DELETE FROM t WHERE id = $1 AND a > $2", 2},
    {"DELETE FROM p WHERE id = $1 RETURNING id, n", 1},
    {"DELETE FROM k WHERE y = $1 AND x = $2", 2},
    {"DELETE FROM g WHERE id = $1 RETURNING plus", 1},
    {"DELETE FROM ch WHERE id = $1", 1},
    {"DELETE FROM par WHERE id = $1", 1},
    {"DELETE FROM nk WHERE a = $1", 1},
};

// Catalog changes, each made on both databases at the same step.
const char* const kCatalogChanges[] = {
    "CREATE INDEX t_d ON t (d)",
    "DROP INDEX t_d",
    "CREATE TRIGGER p_log AFTER UPDATE ON p FOR EACH ROW BEGIN INSERT INTO log VALUES (NEW.id); END",
    "CREATE TRIGGER k_log BEFORE INSERT ON k FOR EACH ROW BEGIN INSERT INTO log VALUES (NEW.x); END",
    "CREATE TRIGGER t_log AFTER DELETE ON t FOR EACH ROW BEGIN INSERT INTO log VALUES (OLD.id); END",
    "DROP TRIGGER p_log",
    "DROP TRIGGER k_log",
    "DROP TRIGGER t_log",
    "ALTER TABLE p ADD COLUMN extra INTEGER NOT NULL DEFAULT 5",
    "CREATE TABLE kids (id INTEGER PRIMARY KEY, tid INTEGER REFERENCES t (id) ON DELETE CASCADE)",
    "INSERT INTO kids SELECT id, id FROM t",
    "CREATE INDEX p_n ON p (n)",
    "DROP INDEX p_n",
    "DROP TABLE kids",
};

// Mostly small integers, so that keys meet rows and ranges hold a few;
// now and then a value of another kind or at a type's edge.
Value random_value(std::mt19937_64& rng) {
  switch (rng() % 20) {
    case 0: return Value();
    case 1: return Value::real(static_cast<double>(rng() % 16));
    case 2: return Value::real(2.5);
    case 3: return Value::text(std::to_string(rng() % 16));
    case 4: return Value::text(rng() % 2 ? "x" : "y");
    case 5: return Value::integer(-static_cast<int64_t>(rng() % 5));
    case 6: return Value::integer(INT64_MAX);
    case 7: return Value::boolean(rng() % 2 == 0);
    default: return Value::integer(static_cast<int64_t>(rng() % 16));
  }
}

std::string outcome(const Result<ExecutionResult, SqlError>& r) {
  if (!r) return "error: " + r.error().display();
  if (r->is_rows_affected()) return "rows " + std::to_string(r->affected());
  if (r->is_query()) return render(r, true);
  return "empty";
}

class WriteParityTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    core::DatabaseBuilder b((dir_ / "plain.db").string());
    b.argon2_profile(storage::Argon2Profile::Iot);
    const std::string pass = "secret";
    b.passphrase(std::span(reinterpret_cast<const uint8_t*>(pass.data()), pass.size()));
    b.sync_mode(txn::SyncMode::Off);
    auto h = std::move(b).create();
    ASSERT_TRUE(h) << h.error().display();
    plain_db_ = *h;
    auto c = Connection::open(db_);
    auto p = Connection::open(plain_db_);
    ASSERT_TRUE(c && p);
    compiled_ = std::move(*c);
    plain_ = std::move(*p);
    CompileSwitches off;
    off.all = true;
    plain_->set_compile_switches(off);
  }
  void TearDown() override {
    compiled_.reset();
    plain_.reset();
    plain_db_.reset();
    ConnectionTest::TearDown();
  }

  // Runs the text on both; the outcomes must agree. Answers the outcome.
  std::string both(std::string_view sql, std::span<const Value> params, const std::string& where) {
    const std::string a = outcome(compiled_->execute_params(sql, params));
    const std::string b = outcome(plain_->execute_params(sql, params));
    EXPECT_EQ(a, b) << where << "\n" << sql;
    return a;
  }

  // Every key and value of every table and index tree, in key order.
  static std::string stored_bytes(core::DatabaseHandle& db, const Schema& schema) {
    auto w = db.begin_write();
    EXPECT_TRUE(w) << w.error().display();
    if (!w) return {};
    std::vector<std::string> trees;
    for (const auto& [name, table] : schema.tables) {
      trees.push_back(table.name);
      for (const IndexDef& index : table.indexes) trees.push_back(index_tree_name(table.name, index.name));
    }
    std::sort(trees.begin(), trees.end());
    std::string out;
    for (const std::string& tree : trees) {
      out += "tree " + tree + "\n";
      auto walked = w->table_for_each<storage::StorageError>(tree, [&](txn::ByteView key, txn::ByteView value) {
        for (uint8_t c : key) out += std::to_string(c) + ",";
        out += "=";
        for (uint8_t c : value) out += std::to_string(c) + ",";
        out += "\n";
        return Result<bool, storage::StorageError>(true);
      });
      EXPECT_TRUE(walked) << tree << ": " << walked.error().display();
    }
    return out;
  }

  void expect_same_storage(const std::string& where) {
    ASSERT_FALSE(compiled_->in_transaction());
    const std::string a = stored_bytes(*db_, compiled_->schema());
    const std::string b = stored_bytes(*plain_db_, plain_->schema());
    ASSERT_EQ(a, b) << where;
  }

  std::shared_ptr<core::DatabaseHandle> plain_db_;
  std::unique_ptr<Connection> compiled_;
  std::unique_ptr<Connection> plain_;
};

TEST_F(WriteParityTest, RandomWritesAgreeWithTheGeneralExecutor) {
  const uint64_t seed = 20251215;
  std::mt19937_64 rng(seed);
  for (const char* sql : kSchema) both(sql, {}, "schema");
  CompiledCounters& c = compiled_counters();
  const uint64_t inserts = read(c.insert_runs), keyed = read(c.update_key_runs);
  const uint64_t ranges = read(c.update_range_runs), deletes = read(c.delete_key_runs);
  const uint64_t general = read(c.write_general_runs);

  bool open = false;
  size_t next_change = 0;
  for (int step = 0; step < 3000; ++step) {
    const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
    const uint64_t pick = rng() % 100;
    if (pick < 3) {
      both(open ? "COMMIT" : "BEGIN", {}, where);
      open = !open;
    } else if (pick < 4 && open) {
      both("ROLLBACK", {}, where);
      open = false;
    } else if (pick < 6 && open) {
      both(rng() % 2 ? "SAVEPOINT s" : "ROLLBACK TO s", {}, where);
    } else if (pick < 7 && !open) {
      both(kCatalogChanges[next_change++ % std::size(kCatalogChanges)], {}, where);
    } else if (pick < 11 && !open) {
      expect_same_storage(where);
    } else {
      const Shape& shape = kWrites[rng() % std::size(kWrites)];
      std::vector<Value> params;
      for (int i = 0; i < shape.params; ++i) params.push_back(random_value(rng));
      both(shape.sql, params, where);
    }
    if (HasFailure()) return;
    ASSERT_EQ(compiled_->in_transaction(), plain_->in_transaction()) << where;
    open = compiled_->in_transaction();
  }
  if (open) both("COMMIT", {}, "end");
  expect_same_storage("end");
  both("SELECT * FROM log", {}, "log");

  EXPECT_GT(read(c.insert_runs), inserts + 100);
  EXPECT_GT(read(c.update_key_runs), keyed + 100);
  EXPECT_GT(read(c.update_range_runs), ranges + 10);
  EXPECT_GT(read(c.delete_key_runs), deletes + 100);
  EXPECT_GT(read(c.write_general_runs), general);
}

// Writes whose values, DEFAULTs or RETURNING lists read the clock see the
// session's zone and the statement's instant: in zones 26 hours apart the
// dates differ, and each agrees with the general executor's.
TEST_F(WriteParityTest, ClockReadingWritesSeeTheSessionZone) {
  both("CREATE TABLE z (id INTEGER PRIMARY KEY, day DATE DEFAULT CURRENT_DATE, v DATE)", {}, "schema");
  both("CREATE TABLE w (id INTEGER PRIMARY KEY, n INTEGER)", {}, "schema");
  const char* const writes[] = {
      "INSERT INTO z (id) VALUES ($1) RETURNING day",
      "UPDATE z SET v = CURRENT_DATE WHERE id = $1 RETURNING v",
      "DELETE FROM z WHERE id = $1 RETURNING CURRENT_DATE",
      "INSERT INTO w VALUES ($1, 0) RETURNING CURRENT_DATE",
      "UPDATE w SET n = n + 1 WHERE id = $1 RETURNING CURRENT_DATE",
      "DELETE FROM w WHERE id = $1 RETURNING CURRENT_DATE",
  };
  std::vector<std::string> per_zone;
  for (const char* zone : {"Etc/GMT-14", "Etc/GMT+12"}) {
    both(std::string("SET TIME ZONE '") + zone + "'", {}, zone);
    std::string seen;
    for (const char* sql : writes) {
      const Value key[] = {Value::integer(1)};
      seen += both(sql, key, zone);
    }
    per_zone.push_back(seen);
  }
  EXPECT_NE(per_zone[0], per_zone[1]);
}

// Which road each shape takes: its own counter moves by one per run, on the
// compiling connection only.
class WriteRoadTest : public CompiledTest {
 protected:
  void SetUp() override {
    CompiledTest::SetUp();
    exec("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER NOT NULL DEFAULT 0, b TEXT)");
    exec("CREATE INDEX t_b ON t (b)");
    exec("CREATE TABLE p (id INTEGER PRIMARY KEY, n INTEGER NOT NULL DEFAULT 0)");
    exec("CREATE TABLE log (id INTEGER)");
    exec("INSERT INTO p VALUES (1, 0), (2, 0), (3, 0)");
  }

  // How much `counter` moved while the text ran on the given connection
  // (both share the database: only the compiling one must succeed).
  uint64_t runs_of(Connection& conn, std::atomic<uint64_t>& counter, std::string_view sql, std::vector<Value> params) {
    const uint64_t before = read(counter);
    auto r = conn.execute_params(sql, params);
    if (&conn == compiled_.get()) {
      EXPECT_TRUE(r) << sql << ": " << r.error().display();
    }
    return read(counter) - before;
  }
};

TEST_F(WriteRoadTest, EachFormRunsItsOwnRoad) {
  CompiledCounters& c = compiled_counters();
  struct Case {
    const char* sql;
    std::vector<Value> params;
    std::atomic<uint64_t>* counter;
  };
  const Case cases[] = {
      {"INSERT INTO t VALUES ($1, $2, $3)", {Value::integer(1), Value::integer(2), Value::text("x")}, &c.insert_runs},
      {"UPDATE t SET a = $1 WHERE id = $2", {Value::integer(5), Value::integer(1)}, &c.update_key_runs},
      {"UPDATE p SET n = $1 WHERE id = $2", {Value::integer(5), Value::integer(2)}, &c.update_key_runs},
      {"UPDATE p SET n = n + 1 WHERE id >= $1 AND id < $2", {Value::integer(1), Value::integer(3)},
       &c.update_range_runs},
      {"DELETE FROM t WHERE id = $1", {Value::integer(1)}, &c.delete_key_runs},
      // No exact INTEGER key for 2.5: the general executor answers.
      {"UPDATE t SET a = $1 WHERE id = $2", {Value::integer(5), Value::real(2.5)}, &c.write_general_runs},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(runs_of(*compiled_, *k.counter, k.sql, k.params), 1u) << k.sql;
    EXPECT_EQ(runs_of(*plain_, *k.counter, k.sql, k.params), 0u) << k.sql;
  }
  // Shapes no compiled form takes never reach one.
  EXPECT_EQ(runs_of(*compiled_, c.update_key_runs, "UPDATE t SET a = 1 WHERE b = $1", {Value::text("x")}), 0u);
  EXPECT_EQ(runs_of(*compiled_, c.write_general_runs, "UPDATE t SET a = 1 WHERE b = $1", {Value::text("x")}), 0u);
}

// A compiled statement never outlives the catalog it was made for: a
// trigger, an index or a foreign key added after it compiled is served on
// its next run.
TEST_F(WriteRoadTest, CatalogChangesReachCompiledStatements) {
  const std::string update = "UPDATE p SET n = $1 WHERE id = $2";
  ASSERT_EQ(run_params(*compiled_, update, {Value::integer(1), Value::integer(1)}), "ok");
  exec("CREATE TRIGGER p_log AFTER UPDATE ON p FOR EACH ROW BEGIN INSERT INTO log VALUES (NEW.id); END");
  ASSERT_EQ(run_params(*compiled_, update, {Value::integer(2), Value::integer(3)}), "ok");
  EXPECT_EQ(render(compiled_->execute("SELECT id FROM log"), false), "id|\n1:3|\n");

  const std::string insert = "INSERT INTO t (id, b) VALUES ($1, $2)";
  ASSERT_EQ(run_params(*compiled_, insert, {Value::integer(7), Value::text("q")}), "ok");
  exec("CREATE UNIQUE INDEX t_bu ON t (b)");
  EXPECT_EQ(run_params(*compiled_, insert, {Value::integer(8), Value::text("q")}),
            run_params(*plain_, "INSERT INTO t (id, b) VALUES (9, 'q')", {}));

  const std::string remove = "DELETE FROM t WHERE id = $1";
  exec("CREATE TABLE kid (id INTEGER PRIMARY KEY, tid INTEGER REFERENCES t (id))");
  exec("INSERT INTO kid VALUES (1, 7)");
  const std::string refused = run_params(*compiled_, remove, {Value::integer(7)});
  EXPECT_NE(refused, "ok");
  EXPECT_EQ(render(compiled_->execute("SELECT id FROM t"), false), "id|\n1:7|\n");
}

// A write inside a READ ONLY transaction is refused as on the general road,
// and nothing is written.
TEST_F(WriteRoadTest, ReadOnlyTransactionsRefuseCompiledWrites) {
  const std::string update = "UPDATE p SET n = $1 WHERE id = $2";
  ASSERT_EQ(run_params(*compiled_, update, {Value::integer(1), Value::integer(1)}), "ok");
  ASSERT_EQ(run(*compiled_, "BEGIN READ ONLY"), "ok");
  ASSERT_EQ(run(*plain_, "BEGIN READ ONLY"), "ok");
  EXPECT_EQ(run_params(*compiled_, update, {Value::integer(9), Value::integer(1)}),
            run_params(*plain_, update, {Value::integer(9), Value::integer(1)}));
  ASSERT_EQ(run(*compiled_, "ROLLBACK"), "ok");
  ASSERT_EQ(run(*plain_, "ROLLBACK"), "ok");
  EXPECT_EQ(render(compiled_->execute("SELECT n FROM p WHERE id = 1"), false), "n|\n1:1|\n");
}

}  // namespace
}  // namespace dz::sql::testing
