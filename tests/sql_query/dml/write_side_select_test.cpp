// The SELECT executor over the write transaction against itself over a read
// snapshot: the same generated SELECTs (joins, aggregates, GROUP BY,
// DISTINCT, top-k, windows, WITH, views, LATERAL, correlated subqueries) run
// inside the transaction that wrote, updated and deleted the rows, then on a
// snapshot after it committed, must give the same rows; and inside the
// transaction every fused road must answer as the general pipeline.
#include <fmt/format.h>

#include <random>

#include "dml_fixture.hpp"
#include "sql/access/execute_access_path.hpp"
#include "sql/eval/value_text.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/select/query_entry.hpp"
#include "sql/select/road_switches.hpp"
#include "sql/write/dml_services.hpp"

namespace dz::sql::dml_testing {
namespace {

// Rows inside the open write transaction, or the error text as the one line.
Lines write_side(DmlDb& db, const std::string& sql) { return db.query_in_write(sql); }

std::vector<std::string> queries(std::mt19937_64& rng) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  return {
      "SELECT count(*) FROM t",
      "SELECT count(*) FROM t OFFSET 1",
      "SELECT count(*) AS n FROM t LIMIT 0",
      "SELECT sum(x), min(x), max(x), count(x), avg(x), count(*) FROM t",
      fmt::format("SELECT sum(x), count(*) FROM t WHERE g = {}", pick(0, 6)),
      fmt::format("SELECT count(*) FROM t WHERE x > {}", pick(0, 60)),
      "SELECT g, count(*), sum(x), min(s) FROM t GROUP BY g",
      "SELECT g, count(*) FROM t GROUP BY g ORDER BY g DESC",
      "SELECT g, count(*) FROM t GROUP BY g HAVING count(*) > 1 ORDER BY g",
      "SELECT DISTINCT g FROM t ORDER BY g",
      "SELECT DISTINCT g FROM t",
      fmt::format("SELECT id, x FROM t ORDER BY x, id LIMIT {}", pick(0, 12)),
      fmt::format("SELECT id FROM t ORDER BY id DESC LIMIT {} OFFSET 2", pick(1, 9)),
      fmt::format("SELECT id, s FROM t ORDER BY s DESC, id LIMIT {}", pick(1, 9)),
      "SELECT id, g, x FROM t",
      "SELECT * FROM t",
      "SELECT x, id FROM t",
      fmt::format("SELECT id FROM t WHERE g = {} ORDER BY id", pick(0, 6)),
      fmt::format("SELECT id, x FROM t WHERE id BETWEEN {} AND {}", pick(0, 30), pick(20, 80)),
      fmt::format("SELECT id FROM t WHERE id = {}", pick(0, 80)),
      "SELECT t.id, u.b FROM t JOIN u ON u.k = t.g ORDER BY 1, 2",
      fmt::format("SELECT t.id, u.a FROM t LEFT JOIN u ON u.k = t.g WHERE t.x > {} ORDER BY 1, 2", pick(0, 50)),
      "SELECT u.k, count(t.id) FROM u LEFT JOIN t ON t.g = u.k GROUP BY u.k ORDER BY u.k",
      "SELECT id, row_number() OVER (PARTITION BY g ORDER BY x, id), sum(x) OVER (PARTITION BY g) FROM t ORDER BY id",
      "WITH w AS (SELECT g, max(x) AS m FROM t GROUP BY g) SELECT * FROM w ORDER BY g",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5) "
      "SELECT i, (SELECT count(*) FROM t WHERE g = i) FROM n",
      "SELECT * FROM vt ORDER BY id",
      "SELECT count(*) FROM vt",
      "SELECT a.id, b.id FROM vt a JOIN vt b ON a.g = b.g AND a.id < b.id ORDER BY 1, 2",
      "SELECT id, (SELECT count(*) FROM u WHERE u.k = t.g) FROM t ORDER BY id",
      "SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.a = t.x) ORDER BY id",
      "SELECT id FROM t WHERE x NOT IN (SELECT a FROM u WHERE a IS NOT NULL) ORDER BY id",
      "SELECT id FROM t WHERE x IN (SELECT a FROM u WHERE u.k <> t.g) ORDER BY id",
      "SELECT t.id, l.m FROM t, LATERAL (SELECT max(a) AS m FROM u WHERE u.k <= t.g) l ORDER BY t.id",
      "SELECT id FROM t UNION SELECT k FROM u ORDER BY 1",
      "SELECT (SELECT max(x) FROM t), (SELECT count(*) FROM u)",
      "SELECT g FROM (SELECT g, sum(x) AS sx FROM t GROUP BY g) d WHERE sx > 20 ORDER BY g",
  };
}

void fill(DmlDb& db, std::mt19937_64& rng) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto maybe_null = [&](int v) { return pick(0, 7) == 0 ? std::string("NULL") : std::to_string(v); };
  for (int id = 0; id < 60; ++id) {
    if (pick(0, 3) == 0) continue;
    db.ok(fmt::format("INSERT INTO t VALUES ({}, {}, {}, 's{}')", id, pick(0, 6), maybe_null(pick(0, 50)),
                      pick(0, 9)));
  }
  for (int k = 0; k < 8; ++k) {
    db.ok(fmt::format("INSERT INTO u VALUES ({}, {}, 'b{}')", k, maybe_null(pick(0, 50)), pick(0, 4)));
  }
  db.ok(fmt::format("UPDATE t SET x = x + 1 WHERE g = {}", pick(0, 6)));
  db.ok(fmt::format("DELETE FROM t WHERE x < {}", pick(0, 10)));
  db.ok(fmt::format("INSERT INTO t VALUES ({}, 3, 33, 'late')", 60 + pick(0, 20)));
}

class WriteSideSelect : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { install_dml_services(); }
  void SetUp() override {
    db.ok("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER, x INTEGER, s TEXT)");
    db.ok("CREATE INDEX t_g ON t (g)");
    db.ok("CREATE TABLE u (k INTEGER PRIMARY KEY, a INTEGER, b TEXT)");
    db.ok("CREATE VIEW vt AS SELECT id, g, x FROM t WHERE x > 10");
    db.commit();
  }
  DmlDb db;
};

TEST_F(WriteSideSelect, SameRowsInsideTheWriteAndAfterItsCommit) {
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    std::mt19937_64 rng(seed);
    fill(db, rng);
    const std::vector<std::string> sqls = queries(rng);
    std::vector<Lines> inside;
    for (const std::string& sql : sqls) inside.push_back(write_side(db, sql));
    db.commit();
    for (size_t i = 0; i < sqls.size(); ++i) {
      EXPECT_EQ(inside[i], db.query(sqls[i])) << "seed " << seed << ": " << sqls[i];
    }
    db.ok("DELETE FROM t");
    db.ok("DELETE FROM u");
    db.commit();
  }
}

// Every fused road switched off at once leaves the general pipeline.
void set_fused_roads(bool on) {
  SelectRoadSwitches& s = select_road_switches();
  s.count_star = on;
  s.stream_aggregate = on;
  s.stream_group_by = on;
  s.topk_scan = on;
  s.plain_projection = on;
  s.keyed_subqueries = on;
  AccessShortcuts a;
  a.fused_forms = on;
  a.scan_filters = on;
  a.compiled_predicates = on;
  set_access_shortcuts(a);
}

TEST_F(WriteSideSelect, EveryRoadAnswersAsTheGeneralPipeline) {
  for (uint64_t seed = 11; seed <= 14; ++seed) {
    std::mt19937_64 rng(seed);
    fill(db, rng);
    for (const std::string& sql : queries(rng)) {
      const Lines fast = write_side(db, sql);
      set_fused_roads(false);
      const Lines general = write_side(db, sql);
      set_fused_roads(true);
      EXPECT_EQ(fast, general) << "seed " << seed << ": " << sql;
    }
    db.rollback();
  }
}

TEST_F(WriteSideSelect, WalksSeeOwnChangesAndRefuseAMarkedTransaction) {
  db.ok("INSERT INTO t VALUES (1, 1, 10, 'a'), (2, 1, 20, 'b'), (3, 2, 30, 'c')");
  db.commit();
  db.ok("DELETE FROM t WHERE id = 2");
  db.ok("UPDATE t SET x = 31 WHERE id = 3");
  db.ok("INSERT INTO t VALUES (4, 2, 40, 'd')");
  EXPECT_EQ(write_side(db, "SELECT id, x FROM t"), (Lines{"1|10", "3|31", "4|40"}));
  EXPECT_EQ(write_side(db, "SELECT id FROM t WHERE g = 2"), (Lines{"3", "4"}));
  EXPECT_EQ(write_side(db, "SELECT count(*), sum(x) FROM t"), (Lines{"3|81"}));
  EXPECT_EQ(db.query("SELECT count(*), sum(x) FROM t"), (Lines{"3|60"}));
  // A cancel flag set before the statement: nothing is read.
  const CancelFlag cancel = CancelFlag::make();
  db.txn().set_cancel_token(cancel);
  cancel.cancel();
  EXPECT_EQ(write_side(db, "SELECT id, x FROM t"), Lines{"storage error: the operation was cancelled"});
  db.txn().set_cancel_token(CancelFlag());
  db.txn().mark_failure(storage::StorageError(storage::StorageErrorKind::TransactionFailed));
  EXPECT_EQ(write_side(db, "SELECT count(*) FROM t").at(0).rfind("storage error", 0), 0u);
  db.rollback();
}

}  // namespace
}  // namespace dz::sql::dml_testing
