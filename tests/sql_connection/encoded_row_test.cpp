// UPDATE on the encoded rows of plain tables, in place and in batch, and the
// single-pass upsert, each against the general path they stand in for:
// results, refusals, tables and index entries must be the same with the
// fast paths off.
#include <random>

#include "connection_fixture.hpp"
#include "sql/eval/value_text.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/write/encoded_row_update.hpp"
#include "sql/write/upsert_single_pass.hpp"
#include "txn/write_visit.hpp"

namespace dz::sql::testing {
namespace {

// The fast paths on or off for the lifetime of the guard.
class FastPaths {
 public:
  explicit FastPaths(bool on) {
    set_encoded_row_paths(on);
    set_single_pass_upsert(on);
  }
  ~FastPaths() {
    set_encoded_row_paths(true);
    set_single_pass_upsert(true);
  }
};

class EncodedRowTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    c_ = open();
    ASSERT_NE(c_, nullptr);
  }
  void ok(std::string_view sql) { ASSERT_EQ(run(*c_, sql), "ok") << sql; }
  std::string outcome(Connection& c, std::string_view sql) {
    auto r = c.execute(sql);
    if (!r) return r.error().display();
    if (r->is_rows_affected()) return std::to_string(r->affected());
    if (!r->is_query()) return "ok";
    std::string out;
    for (const Row& row : r->query().rows) out += line(row) + ";";
    return out;
  }
  std::string table(Connection& c, std::string_view name) {
    auto r = c.query("SELECT * FROM " + std::string(name) + " ORDER BY 1", {});
    if (!r) return r.error().display();
    std::string out;
    for (const Row& row : r->rows) out += line(row) + ";";
    return out;
  }
  // Another database beside the fixture's.
  std::shared_ptr<core::DatabaseHandle> create_database_in(const std::string& name) {
    core::DatabaseBuilder b((dir_ / (name + ".db")).string());
    b.argon2_profile(storage::Argon2Profile::Iot);
    const std::string pass = "secret";
    b.passphrase(std::span(reinterpret_cast<const uint8_t*>(pass.data()), pass.size()));
    b.sync_mode(txn::SyncMode::Off);
    auto h = std::move(b).create();
    EXPECT_TRUE(h) << (h ? "" : h.error().display());
    return h ? *h : nullptr;
  }
  // Every key and value of every table and index tree, in key order.
  static std::string stored_trees(core::DatabaseHandle& db, const Schema& schema) {
    auto w = db.begin_write();
    if (!w) return w.error().display();
    std::vector<std::string> trees;
    for (const auto& [name, t] : schema.tables) {
      trees.push_back(t.name);
      for (const IndexDef& index : t.indexes) trees.push_back(index_tree_name(t.name, index.name));
    }
    std::sort(trees.begin(), trees.end());
    std::string out;
    for (const std::string& tree : trees) {
      out += tree + ":";
      auto walked = w->table_for_each<storage::StorageError>(tree, [&](txn::ByteView key, txn::ByteView value) {
        for (uint8_t c : key) out += std::to_string(c) + ",";
        out += "=";
        for (uint8_t c : value) out += std::to_string(c) + ",";
        out += ";";
        return Result<bool, storage::StorageError>(true);
      });
      if (!walked) out += walked.error().display();
    }
    return out;
  }
  static std::string line(const Row& row) {
    std::string s;
    for (const Value& v : row) s += (s.empty() ? "" : "|") + value_display(v);
    return s;
  }

  std::unique_ptr<Connection> c_;
};

TEST_F(EncodedRowTest, KeyRangesAndRefusals) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER NOT NULL, m INTEGER, "
     "g INTEGER GENERATED ALWAYS AS (n * 2) STORED)");
  std::string values;
  for (int i = 1; i <= 30; ++i) values += (values.empty() ? "" : ", ") + ("(" + std::to_string(i) + ", 0, NULL)");
  ok("INSERT INTO t (id, n, m) VALUES " + values);
  EXPECT_EQ(outcome(*c_, "UPDATE t SET n = n + 1 WHERE id >= 10 AND id < 20"), "10");
  EXPECT_EQ(outcome(*c_, "UPDATE t SET m = id WHERE id > 25"), "5");
  EXPECT_EQ(outcome(*c_, "UPDATE t SET m = m + 1 WHERE m IS NOT NULL AND id <= 27"), "2");
  EXPECT_EQ(outcome(*c_, "UPDATE t SET n = 5 WHERE id = 99"), "0");
  EXPECT_EQ(outcome(*c_, "UPDATE t SET g = 1"), "cannot update generated column 'g'");
  EXPECT_EQ(outcome(*c_, "UPDATE t SET Nope = 1"), "column 'Nope' not found");
  EXPECT_EQ(outcome(*c_, "UPDATE t SET n = NULL WHERE id >= 28"), "NOT NULL constraint failed: n");
  EXPECT_EQ(outcome(*c_, "UPDATE t SET n = CASE WHEN id = 29 THEN NULL ELSE 1 END"), "NOT NULL constraint failed: n");
  std::string expected;
  for (int i = 1; i <= 30; ++i) {
    const int n = i >= 10 && i < 20 ? 1 : 0;
    const std::string m = i == 26 || i == 27 ? std::to_string(i + 1) : i > 25 ? std::to_string(i) : "NULL";
    expected += std::to_string(i) + "|" + std::to_string(n) + "|" + m + "|" + std::to_string(2 * n) + ";";
  }
  EXPECT_EQ(table(*c_, "t"), expected);
}

TEST_F(EncodedRowTest, AFailedInPlaceRewriteLeavesTheTransactionUnusable) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER NOT NULL)");
  ok("INSERT INTO t VALUES (10, 1), (12, 1), (15, 1), (18, 1)");
  ok("BEGIN");
  EXPECT_EQ(outcome(*c_, "UPDATE t SET n = n / (id - 15) WHERE id >= 10 AND id < 20"), "division by zero");
  // Rows before the failing one were changed in their pages: the
  // transaction is marked, and only a rollback is left.
  EXPECT_EQ(outcome(*c_, "SELECT 1"),
            "storage error: write transaction cannot be committed because an earlier mutation failed; roll it back");
  ok("ROLLBACK");
  EXPECT_EQ(table(*c_, "t"), "10|1;12|1;15|1;18|1;");
}

// Random tables (fixed-width and text columns, NULLs, generated columns,
// rows older than ADD COLUMN) under random UPDATEs and upserts: with the
// fast paths on and off, every outcome and every table is the same.
TEST_F(EncodedRowTest, FastPathsAgreeWithTheGeneralPath) {
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto number = [&]() { return pick(0, 5) == 0 ? std::string("NULL") : std::to_string(pick(-20, 20)); };
    std::vector<std::string> setup = {
        "CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER NOT NULL, m INTEGER, s TEXT, r REAL NOT NULL DEFAULT 0.5)",
        "CREATE TABLE k (a TEXT, b INTEGER, v INTEGER, PRIMARY KEY (a, b))",
    };
    for (int i = 0; i < 25; ++i) {
      setup.push_back("INSERT INTO t (id, n, m, s) VALUES (" + std::to_string(pick(1, 60)) + ", " +
                      std::to_string(pick(-9, 9)) + ", " + number() + ", 'x" + std::to_string(pick(0, 9)) +
                      "') ON CONFLICT DO NOTHING");
      setup.push_back("INSERT INTO k VALUES ('k" + std::to_string(pick(0, 3)) + "', " + std::to_string(pick(0, 9)) +
                      ", " + number() + ") ON CONFLICT DO NOTHING");
    }
    setup.push_back("ALTER TABLE t ADD COLUMN d INTEGER NOT NULL DEFAULT 7");
    setup.push_back("ALTER TABLE t ADD COLUMN e INTEGER");
    setup.push_back("ALTER TABLE t ADD COLUMN g INTEGER GENERATED ALWAYS AS (n + d) STORED");
    // Indexes that some SET lists change and others leave alone: on a
    // column, on an expression, under a predicate, and on a generated
    // column.
    setup.push_back("CREATE INDEX t_m ON t (m)");
    setup.push_back("CREATE INDEX t_expr ON t ((d * 2))");
    setup.push_back("CREATE INDEX t_part ON t (id) WHERE r > 1");
    setup.push_back(seed == 3 ? "CREATE INDEX t_g ON t (g)" : "CREATE UNIQUE INDEX t_s ON t (s, id)");
    const char* sets[] = {"n = n + 1", "m = m * 2", "d = d - 1", "e = n", "s = s || 'y'", "n = m",
                          "r = r + 1", "m = NULL", "n = d, d = n", "e = e + 1, m = 3", "n = n + 9223372036854775800",
                          "s = NULL, n = 0"};
    const char* wheres[] = {"", " WHERE id >= 10 AND id < 30", " WHERE id = 7", " WHERE m > 0", " WHERE id > 40",
                            " WHERE id < 20 AND m IS NULL", " WHERE s = 'x3'"};
    std::vector<std::string> statements;
    for (int i = 0; i < 50; ++i) {
      const int kind = pick(0, 5);
      if (kind <= 2) {
        statements.push_back(std::string("UPDATE t SET ") + sets[pick(0, 11)] + wheres[pick(0, 6)]);
      } else if (kind == 3) {
        statements.push_back("UPDATE k SET v = v + 1 WHERE a = 'k" + std::to_string(pick(0, 3)) + "'");
      } else {
        statements.push_back("INSERT INTO k VALUES ('k" + std::to_string(pick(0, 3)) + "', " +
                             std::to_string(pick(0, 9)) + ", " + number() +
                             ") ON CONFLICT (a, b) DO UPDATE SET v = v + " + std::to_string(pick(-2, 2)) +
                             (pick(0, 1) ? " RETURNING *" : ""));
      }
      if (pick(0, 9) == 0) statements.push_back("ALTER TABLE t ADD COLUMN c" + std::to_string(i) + " INTEGER DEFAULT 1");
    }
    std::vector<std::string> seen[2];
    for (int mode = 0; mode < 2; ++mode) {
      FastPaths paths(mode == 0);
      auto db = create_database_in("seed" + std::to_string(seed) + "_" + std::to_string(mode));
      ASSERT_NE(db, nullptr);
      auto conn = Connection::open(db);
      ASSERT_TRUE(conn);
      for (const std::string& sql : setup) ASSERT_EQ(run(**conn, sql), "ok") << sql;
      for (const std::string& sql : statements) {
        seen[mode].push_back(outcome(**conn, sql));
        seen[mode].push_back(table(**conn, "t") + table(**conn, "k"));
      }
      seen[mode].push_back(stored_trees(*db, (*conn)->schema()));
    }
    for (size_t i = 0; i < seen[0].size(); ++i) {
      ASSERT_EQ(seen[0][i], seen[1][i]) << (i / 2 < statements.size() ? statements[i / 2] : "stored trees");
    }
  }
}

}  // namespace
}  // namespace dz::sql::testing
