// UPDATE and DELETE through the connection: the errors a statement reports
// (and that nothing of it stays), what WHERE keeps, SET's view of the old
// row, RETURNING, and the foreign-key actions between tables.
#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <tuple>

#include "connection_fixture.hpp"
#include "sql/eval/value_text.hpp"

namespace dz::sql::testing {
namespace {

class UpdateDeleteTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    c_ = open();
    ASSERT_NE(c_, nullptr);
  }

  void ok(std::string_view sql) { ASSERT_EQ(run(*c_, sql), "ok") << sql; }
  void ok_all(std::initializer_list<std::string_view> sqls) {
    for (std::string_view s : sqls) ok(s);
  }

  // Rows of a query as "v|v|v" lines.
  std::vector<std::string> rows(std::string_view sql) {
    auto r = c_->query(sql, {});
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().display());
    std::vector<std::string> out;
    if (!r) return out;
    for (const Row& row : r->rows) out.push_back(line(row));
    return out;
  }
  static std::string line(const Row& row) {
    std::string s;
    for (const Value& v : row) s += (s.empty() ? "" : "|") + value_display(v);
    return s;
  }
  // The affected-row count, or the error text.
  std::string affected(std::string_view sql) {
    auto r = c_->execute(sql);
    if (!r) return r.error().display();
    if (!r->is_rows_affected()) return "rows";
    return std::to_string(r->affected());
  }
  // RETURNING rows in their order, or the error text as the one line.
  std::vector<std::string> returning(std::string_view sql) {
    auto r = c_->execute(sql);
    if (!r) return {r.error().display()};
    if (!r->is_query()) return {"count"};
    std::vector<std::string> out;
    for (const Row& row : r->query().rows) out.push_back(line(row));
    return out;
  }

  std::unique_ptr<Connection> c_;
};

using Lines = std::vector<std::string>;

TEST_F(UpdateDeleteTest, StatementErrorsLeaveTheRowsAsTheyWere) {
  ok_all({"CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, g INTEGER GENERATED ALWAYS AS (a + 1) STORED, "
          "u INTEGER, n INTEGER NOT NULL, x INTEGER CONSTRAINT pos CHECK (x > 0))",
          "CREATE UNIQUE INDEX ix ON t (u)",
          "INSERT INTO t (id, a, u, n, x) VALUES (1, 10, 1, 1, 1), (2, 20, 5, 2, 2)"});
  const Lines before = rows("SELECT * FROM t ORDER BY id");
  struct Case {
    const char* sql;
    const char* error;
  };
  const Case cases[] = {
      {"UPDATE Missing SET a = 1", "table 'Missing' not found"},
      {"DELETE FROM Missing", "table 'Missing' not found"},
      {"UPDATE t SET g = 1", "cannot update generated column 'g'"},
      {"UPDATE t SET Nope = 1", "column 'Nope' not found"},
      {"UPDATE t SET id = 2 WHERE id = 1", "duplicate primary key"},
      {"UPDATE t SET u = 5 WHERE id = 1", "unique constraint violated on index 'ix'"},
      {"UPDATE t SET n = NULL WHERE id = 2", "NOT NULL constraint failed: n"},
      {"UPDATE t SET x = 0", "CHECK constraint failed: pos"},
      {"UPDATE t SET id = NULL WHERE id = 2", "NOT NULL constraint failed: id"},
      {"UPDATE t SET a = 1 / 0", "division by zero"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(affected(k.sql), k.error) << k.sql;
    EXPECT_EQ(rows("SELECT * FROM t ORDER BY id"), before) << k.sql;
  }
  // Inside a transaction the failed statement leaves the transaction
  // marked; what it wrote never commits.
  ok("BEGIN");
  EXPECT_EQ(affected("UPDATE t SET u = 5 WHERE id = 1"), "unique constraint violated on index 'ix'");
  ok("ROLLBACK");
  EXPECT_EQ(rows("SELECT * FROM t ORDER BY id"), before);
  // NULL passes a CHECK; NULLs never collide in a unique index; a generated
  // column follows the column it reads.
  EXPECT_EQ(affected("UPDATE t SET x = NULL, u = NULL, a = a + 1"), "2");
  EXPECT_EQ(rows("SELECT id, a, g, u, x FROM t ORDER BY id"), (Lines{"1|11|12|NULL|NULL", "2|21|22|NULL|NULL"}));
}

TEST_F(UpdateDeleteTest, KeySizeLimitCountsTheEncodedKey) {
  ok_all({"CREATE TABLE k (k TEXT PRIMARY KEY, v INTEGER)", "INSERT INTO k VALUES ('a', 1)"});
  auto set_key = [&](size_t n) {
    auto r = c_->execute_params("UPDATE k SET k = $1", std::vector<Value>{Value::text(std::string(n, 'a'))});
    return r ? std::string("ok") : r.error().display();
  };
  EXPECT_EQ(set_key(2047), "key too large: encoded size 2049 exceeds limit 2048");
  EXPECT_EQ(rows("SELECT k FROM k"), Lines{"a"});
  EXPECT_EQ(set_key(2046), "ok");
  EXPECT_EQ(rows("SELECT length(k), v FROM k"), Lines{"2046|1"});
}

TEST_F(UpdateDeleteTest, WhereTruthAndSetSeesTheOldRow) {
  ok_all({"CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)",
          "INSERT INTO t VALUES (1, 1, 2), (2, 3, 4), (3, NULL, 5)"});
  struct Case {
    const char* where;
    const char* count;
  };
  const Case cases[] = {{"NULL", "0"},  {"0", "0"},      {"FALSE", "0"},   {"0.0", "3"},
                        {"'abc'", "3"}, {"a > 1", "1"},  {"a IS NULL", "1"}, {"1", "3"}};
  for (const Case& k : cases) {
    EXPECT_EQ(affected(std::string("UPDATE t SET b = b WHERE ") + k.where), k.count) << k.where;
  }
  EXPECT_EQ(affected("UPDATE t SET a = b, b = a"), "3");
  EXPECT_EQ(rows("SELECT * FROM t ORDER BY id"), (Lines{"1|2|1", "2|4|3", "3|5|NULL"}));
  // Moving keys: each row reads its own old values.
  EXPECT_EQ(affected("UPDATE t SET id = id + 10"), "3");
  EXPECT_EQ(rows("SELECT id FROM t ORDER BY id"), (Lines{"11", "12", "13"}));
  EXPECT_EQ(affected("UPDATE t SET a = 7 WHERE id = 99"), "0");
}

TEST_F(UpdateDeleteTest, ReturningComesInChangeOrder) {
  ok_all({"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)", "INSERT INTO t VALUES (3, 'c'), (1, 'a'), (2, 'b')"});
  EXPECT_EQ(returning("UPDATE t SET v = v || '!' WHERE id > 1 RETURNING id, v"), (Lines{"2|b!", "3|c!"}));
  EXPECT_EQ(returning("UPDATE t SET id = id * 10 RETURNING old.id, new.id"), (Lines{"1|10", "2|20", "3|30"}));
  EXPECT_EQ(returning("DELETE FROM t WHERE id >= 20 RETURNING *"), (Lines{"20|b!", "30|c!"}));
  EXPECT_EQ(returning("DELETE FROM t RETURNING v"), (Lines{"a"}));
  auto empty = c_->execute("DELETE FROM t RETURNING *");
  ASSERT_TRUE(empty) << empty.error().display();
  ASSERT_TRUE(empty->is_query());
  EXPECT_EQ(empty->query().columns, (std::vector<std::string>{"id", "v"}));
  EXPECT_TRUE(empty->query().rows.empty());
}

TEST_F(UpdateDeleteTest, DeleteAllCountsAndEmptiesIndexes) {
  ok_all({"CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT, w INTEGER)", "CREATE INDEX t_v ON t (v)",
          "CREATE UNIQUE INDEX t_w ON t (w)", "INSERT INTO t VALUES (1, 'a', 1), (2, 'b', 2), (3, 'a', 3)"});
  EXPECT_EQ(affected("DELETE FROM t"), "3");
  EXPECT_EQ(rows("SELECT count(*) FROM t"), Lines{"0"});
  ok("INSERT INTO t VALUES (1, 'a', 1)");
  EXPECT_EQ(rows("SELECT id FROM t WHERE w = 1"), Lines{"1"});
  EXPECT_EQ(affected("DELETE FROM t WHERE v = 'a'"), "1");
  EXPECT_EQ(rows("SELECT count(*) FROM t WHERE v = 'a'"), Lines{"0"});
}

TEST_F(UpdateDeleteTest, CascadesAndSetActions) {
  ok_all({"CREATE TABLE p (id INTEGER PRIMARY KEY)",
          "CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id) ON DELETE CASCADE ON UPDATE CASCADE)",
          "CREATE INDEX c_pid ON c (pid)",
          "CREATE TABLE g (id INTEGER PRIMARY KEY, cid INTEGER REFERENCES c(id) ON DELETE CASCADE)",
          "CREATE INDEX g_cid ON g (cid)",
          "INSERT INTO p VALUES (1), (2)", "INSERT INTO c VALUES (10, 1), (11, 1), (20, 2)",
          "INSERT INTO g VALUES (100, 10), (101, 11), (200, 20)"});
  EXPECT_EQ(affected("DELETE FROM p WHERE id = 1"), "1");
  EXPECT_EQ(rows("SELECT id FROM c ORDER BY id"), Lines{"20"});
  EXPECT_EQ(rows("SELECT id FROM g ORDER BY id"), Lines{"200"});
  EXPECT_EQ(affected("UPDATE p SET id = 5"), "1");
  EXPECT_EQ(rows("SELECT id, pid FROM c"), Lines{"20|5"});
  EXPECT_EQ(affected("DELETE FROM p"), "1");
  EXPECT_EQ(rows("SELECT count(*) FROM c"), Lines{"0"});
  EXPECT_EQ(rows("SELECT count(*) FROM g"), Lines{"0"});

  ok_all({"CREATE TABLE q (id INTEGER PRIMARY KEY)",
          "CREATE TABLE sn (id INTEGER PRIMARY KEY, qid INTEGER NOT NULL REFERENCES q(id) ON DELETE SET NULL)",
          "CREATE INDEX sn_qid ON sn (qid)",
          "CREATE TABLE sd (id INTEGER PRIMARY KEY, qid INTEGER DEFAULT 9 REFERENCES q(id) ON DELETE SET DEFAULT)",
          "CREATE INDEX sd_qid ON sd (qid)",
          "CREATE TABLE sx (id INTEGER PRIMARY KEY, qid INTEGER REFERENCES q(id) ON DELETE SET NULL)",
          "CREATE INDEX sx_qid ON sx (qid)",
          "INSERT INTO q VALUES (1), (2), (3), (9)", "INSERT INTO sn VALUES (1, 1)", "INSERT INTO sd VALUES (1, 2)",
          "INSERT INTO sx VALUES (1, 3), (2, 3)"});
  EXPECT_EQ(affected("DELETE FROM q WHERE id = 1"), "NOT NULL constraint failed: qid");
  EXPECT_EQ(affected("DELETE FROM q WHERE id = 2"), "1");
  EXPECT_EQ(rows("SELECT qid FROM sd"), Lines{"9"});
  EXPECT_EQ(affected("DELETE FROM q WHERE id = 3"), "1");
  EXPECT_EQ(rows("SELECT id, qid FROM sx ORDER BY id"), (Lines{"1|NULL", "2|NULL"}));
  EXPECT_EQ(affected("DELETE FROM q WHERE id = 9"), "FOREIGN KEY constraint violated: q");
  EXPECT_EQ(rows("SELECT id FROM q ORDER BY id"), (Lines{"1", "9"}));
}

TEST_F(UpdateDeleteTest, CascadeCycleEnds) {
  ok_all({"CREATE TABLE a (id INTEGER PRIMARY KEY, bid INTEGER)",
          "CREATE TABLE b (id INTEGER PRIMARY KEY, aid INTEGER REFERENCES a(id) ON DELETE CASCADE)",
          "CREATE INDEX b_aid ON b (aid)", "INSERT INTO a VALUES (1, 1), (2, 2)",
          "INSERT INTO b VALUES (1, 1), (2, 2)"});
  // a -> b -> a: each row is gone before the rows referencing it are found.
  ok_all({"CREATE TABLE n (id INTEGER PRIMARY KEY, next INTEGER REFERENCES n(id) ON DELETE CASCADE)",
          "CREATE INDEX n_next ON n (next)", "INSERT INTO n VALUES (1, NULL), (2, 1), (3, 2)",
          "UPDATE n SET next = 3 WHERE id = 1"});
  EXPECT_EQ(affected("DELETE FROM n WHERE id = 2"), "1");
  EXPECT_EQ(rows("SELECT count(*) FROM n"), Lines{"0"});
  EXPECT_EQ(affected("DELETE FROM a WHERE id = 1"), "1");
  EXPECT_EQ(rows("SELECT id FROM b"), Lines{"2"});
}

TEST_F(UpdateDeleteTest, RestrictAndNoAction) {
  ok_all({"CREATE TABLE p (id INTEGER PRIMARY KEY, v INTEGER)",
          "CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id) ON DELETE RESTRICT ON UPDATE RESTRICT)",
          "CREATE INDEX c_pid ON c (pid)",
          "CREATE TABLE s (id INTEGER PRIMARY KEY, sid INTEGER REFERENCES s(id) ON DELETE RESTRICT ON UPDATE RESTRICT)",
          "CREATE INDEX s_sid ON s (sid)", "INSERT INTO p VALUES (1, 0), (2, 0)", "INSERT INTO c VALUES (1, 1)",
          "INSERT INTO s VALUES (1, 1), (2, 1)"});
  const char* restrict = "FOREIGN KEY constraint violated: cannot change 'p': referenced by 'c'";
  EXPECT_EQ(affected("DELETE FROM p WHERE id = 1"), restrict);
  EXPECT_EQ(affected("UPDATE p SET id = 9 WHERE id = 1"), restrict);
  EXPECT_EQ(affected("UPDATE p SET v = 1"), "2");
  EXPECT_EQ(affected("DELETE FROM p WHERE id = 2"), "1");
  // A row referencing only itself may go; one referenced by another may not.
  EXPECT_EQ(affected("DELETE FROM s WHERE id = 1"),
            "FOREIGN KEY constraint violated: cannot change 's': referenced by 's'");
  EXPECT_EQ(affected("DELETE FROM s WHERE id = 2"), "1");
  EXPECT_EQ(affected("DELETE FROM s WHERE id = 1"), "1");

  ok_all({"CREATE TABLE np (id INTEGER PRIMARY KEY)",
          "CREATE TABLE nc (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES np(id))", "CREATE INDEX nc_pid ON nc (pid)",
          "INSERT INTO np VALUES (1), (2)", "INSERT INTO nc VALUES (1, 1)"});
  EXPECT_EQ(affected("DELETE FROM np WHERE id = 1"), "FOREIGN KEY constraint violated: np");
  // Another row takes the key before the statement ends.
  EXPECT_EQ(affected("UPDATE np SET id = CASE id WHEN 1 THEN 3 WHEN 2 THEN 1 END"), "2");
  EXPECT_EQ(rows("SELECT id FROM np ORDER BY id"), (Lines{"1", "3"}));
  EXPECT_EQ(affected("UPDATE np SET id = 4 WHERE id = 1"), "FOREIGN KEY constraint violated: np");
}

TEST_F(UpdateDeleteTest, DeferredKeysFailAtCommit) {
  ok_all({"CREATE TABLE p (id INTEGER PRIMARY KEY)",
          "CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)",
          "CREATE INDEX c_pid ON c (pid)", "INSERT INTO p VALUES (1)", "INSERT INTO c VALUES (1, 1)"});
  ok("BEGIN");
  EXPECT_EQ(affected("DELETE FROM p"), "1");
  EXPECT_EQ(run(*c_, "COMMIT"), "FOREIGN KEY constraint violated: p");
  if (c_->in_transaction()) ok("ROLLBACK");
  EXPECT_EQ(rows("SELECT count(*) FROM p"), Lines{"1"});
  ok("BEGIN");
  EXPECT_EQ(affected("DELETE FROM p"), "1");
  ok("INSERT INTO p VALUES (1)");
  ok("COMMIT");
}

TEST_F(UpdateDeleteTest, NocaseKeyChangeTouchesNoChild) {
  ok_all({"CREATE TABLE p (name TEXT COLLATE NOCASE PRIMARY KEY, v INTEGER)",
          "CREATE TABLE c (id INTEGER PRIMARY KEY, pname TEXT COLLATE NOCASE REFERENCES p(name) ON UPDATE CASCADE)",
          "CREATE INDEX c_pname ON c (pname COLLATE NOCASE)", "INSERT INTO p VALUES ('abc', 1)",
          "INSERT INTO c VALUES (1, 'abc')"});
  EXPECT_EQ(affected("UPDATE p SET name = 'ABC'"), "1");
  EXPECT_EQ(rows("SELECT pname FROM c"), Lines{"abc"});
  EXPECT_EQ(affected("UPDATE p SET name = 'xyz'"), "1");
  EXPECT_EQ(rows("SELECT pname FROM c"), Lines{"xyz"});
}

TEST_F(UpdateDeleteTest, KeylessTableKeepsItsIndexes) {
  ok_all({"CREATE TABLE k (a INTEGER, b TEXT)", "CREATE INDEX k_b ON k (b)", "CREATE UNIQUE INDEX k_a ON k (a)",
          "INSERT INTO k VALUES (1, 'x'), (2, 'y'), (3, 'x'), (4, 'y')"});
  EXPECT_EQ(affected("UPDATE k SET b = 'z' WHERE a >= 3"), "2");
  EXPECT_EQ(rows("SELECT a FROM k WHERE b = 'z' ORDER BY a"), (Lines{"3", "4"}));
  EXPECT_EQ(rows("SELECT a FROM k WHERE b = 'x' ORDER BY a"), Lines{"1"});
  EXPECT_EQ(affected("UPDATE k SET a = 2 WHERE a = 1"), "unique constraint violated on index 'k_a'");
  EXPECT_EQ(affected("UPDATE k SET a = a * 10"), "4");
  EXPECT_EQ(rows("SELECT b FROM k WHERE a = 30"), Lines{"z"});
  EXPECT_EQ(affected("DELETE FROM k WHERE b = 'y'"), "1");
  EXPECT_EQ(rows("SELECT a FROM k ORDER BY a"), (Lines{"10", "30", "40"}));
  EXPECT_EQ(rows("SELECT count(*) FROM k WHERE b = 'y'"), Lines{"0"});
}

// A DELETE whose WHERE lists ids for two columns of a composite integer key
// scans the table, stepping over the entries whose key names none of them.
// Seeded rounds over keys of every stored width, negative, zero and the
// extremes among them, against a set: each round deletes exactly the rows
// either column of which is listed.
TEST_F(UpdateDeleteTest, KeyListedDeletesOfAScanMatchASet) {
  ok("CREATE TABLE e (s INTEGER, d INTEGER, k TEXT, PRIMARY KEY (s, d, k))");
  std::mt19937_64 rng(59);
  std::vector<int64_t> pool = {0, 1, -1, 255, 256, -256, -257, INT64_MAX, INT64_MIN, INT64_MIN + 1};
  for (int bits = 8; bits < 64; bits += 8) {
    pool.push_back(int64_t{1} << bits);
    pool.push_back((int64_t{1} << bits) - 1);
    pool.push_back(-(int64_t{1} << bits));
    pool.push_back(static_cast<int64_t>(rng() >> (64 - bits)));
  }
  auto any = [&] { return pool[rng() % pool.size()]; };
  std::set<std::tuple<int64_t, int64_t, std::string>> model;
  ok("BEGIN");
  for (int i = 0; i < 600; ++i) {
    const std::tuple<int64_t, int64_t, std::string> row{any(), any(), i % 2 ? "a" : "b"};
    if (!model.insert(row).second) continue;
    const Value params[] = {Value::integer(std::get<0>(row)), Value::integer(std::get<1>(row)),
                            Value::text(std::get<2>(row))};
    ASSERT_TRUE(c_->execute_params("INSERT INTO e VALUES ($1, $2, $3)", params));
  }
  ok("COMMIT");
  for (int round = 0; round < 12 && !model.empty(); ++round) {
    std::vector<int64_t> ids;
    for (size_t n = 1 + rng() % 3; ids.size() < n;) ids.push_back(any());
    std::vector<Value> listed;
    for (int64_t id : ids) listed.push_back(Value::integer(id));
    const Value params[] = {Value::array(std::move(listed))};
    size_t expected = 0;
    for (auto it = model.begin(); it != model.end();) {
      const bool listed = std::find(ids.begin(), ids.end(), std::get<0>(*it)) != ids.end() ||
                          std::find(ids.begin(), ids.end(), std::get<1>(*it)) != ids.end();
      it = listed ? (++expected, model.erase(it)) : std::next(it);
    }
    auto deleted = c_->execute_params("DELETE FROM e WHERE s = ANY($1) OR d = ANY($1)", params);
    ASSERT_TRUE(deleted) << deleted.error().display();
    EXPECT_EQ(deleted->affected(), expected) << "round " << round;
    EXPECT_EQ(rows("SELECT count(*) FROM e"), Lines{std::to_string(model.size())});
  }
}

}  // namespace
}  // namespace dz::sql::testing
