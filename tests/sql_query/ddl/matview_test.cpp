// Materialized views: WITH NO DATA, REFRESH (plain and CONCURRENTLY inside a
// transaction), indexes on the storage table, and the drops.
#include <gtest/gtest.h>

#include "ddl_fixture.hpp"
#include "sql/ddl/matview_ddl.hpp"
#include "sql/schema/table_record.hpp"

namespace dz::sql::ddl::testing {
namespace {

Value I(int64_t v) { return Value::integer(v); }

std::string result_rows(const Result<QueryResult, SqlError>& r) {
  if (!r) return "error: " + r.error().display();
  return show(r->rows);
}

TEST(Matviews, CreateRefreshAndQuery) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INT PRIMARY KEY, a INT)");
  db.insert("t", {{I(1), I(10)}, {I(2), I(20)}});
  db.ok("CREATE MATERIALIZED VIEW mv AS SELECT id, a * 2 AS b FROM t WHERE a > 5 WITH NO DATA");
  ASSERT_EQ(db.schema().matviews.count("mv"), 1u);
  EXPECT_FALSE(db.reload().matviews.at("mv").populated);
  const TableSchema* storage = db.schema().table("mv");
  ASSERT_NE(storage, nullptr);
  EXPECT_EQ(storage->columns.size(), 2u);
  EXPECT_EQ(storage->columns[1].name, "b");
  EXPECT_TRUE(db.rows("mv").empty());

  db.ok("REFRESH MATERIALIZED VIEW mv");
  EXPECT_TRUE(db.reload().matviews.at("mv").populated);
  EXPECT_EQ(show(db.rows("mv")), result_rows(db.query("SELECT id, a * 2 AS b FROM t WHERE a > 5")));
  EXPECT_EQ(show(db.rows("mv")), "(1, 20)(2, 40)");
  EXPECT_EQ(result_rows(db.query("SELECT b FROM mv ORDER BY b DESC")), "(40)(20)");

  EXPECT_EQ(db.error("REFRESH MATERIALIZED VIEW CONCURRENTLY mv"),
            "unsupported: cannot refresh materialized view 'mv' concurrently — it requires a UNIQUE index");
  db.ok("CREATE UNIQUE INDEX mv_id ON mv (id)");
  db.insert("t", {{I(3), I(30)}, {I(4), I(1)}});
  db.ok("REFRESH MATERIALIZED VIEW CONCURRENTLY mv");
  EXPECT_EQ(show(db.rows("mv")), "(1, 20)(2, 40)(3, 60)");
  EXPECT_EQ(db.tree("__idx_mv_mv_id").size(), 3u);

  EXPECT_EQ(db.error("CREATE MATERIALIZED VIEW mv AS SELECT 1"), "table 'mv' already exists");
  EXPECT_TRUE(db.run("CREATE MATERIALIZED VIEW IF NOT EXISTS mv AS SELECT 1").has_value());
  EXPECT_EQ(db.error("CREATE TABLE mv (x INT)"), "table 'mv' already exists");
  EXPECT_EQ(db.error("DROP TABLE mv"), "invalid value: 'mv' is not a table; use the MATERIALIZED VIEW statements");
  EXPECT_EQ(db.error("REFRESH MATERIALIZED VIEW nope"), "table 'nope' not found");
}

TEST(Matviews, ConcurrentRefreshNeedsAPopulatedView) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INT PRIMARY KEY)");
  db.ok("CREATE MATERIALIZED VIEW mv AS SELECT id FROM t WITH NO DATA");
  db.ok("CREATE UNIQUE INDEX mv_id ON mv (id)");
  EXPECT_EQ(db.error("REFRESH MATERIALIZED VIEW CONCURRENTLY mv"),
            "unsupported: REFRESH MATERIALIZED VIEW CONCURRENTLY cannot be used when the materialized view 'mv' is "
            "not populated");
}

// The write phase of a concurrent refresh compares what the snapshot phase
// captured with what the transaction now holds.
TEST(Matviews, ConcurrentWritePhaseChecksTheCapturedDefinition) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INT PRIMARY KEY)");
  db.insert("t", {{I(1)}, {I(2)}});
  db.ok("CREATE MATERIALIZED VIEW mv AS SELECT id FROM t");
  db.ok("CREATE UNIQUE INDEX mv_id ON mv (id)");
  const std::vector<uint8_t> definition = *encode_matview_record(db.schema().matviews.at("mv"));
  const std::vector<uint8_t> table = *encode_table_schema(*db.schema().table("mv"));
  const std::vector<Row> rows = {{I(7)}, {I(8)}, {I(9)}};
  db.begin();
  ASSERT_TRUE(apply_concurrent_refresh(*db.scope(), "mv", definition, table, rows).has_value());
  ASSERT_TRUE(db.commit().has_value());
  EXPECT_EQ(show(db.rows("mv")), "(7)(8)(9)");
  // Dropped and created again with another query in between: refused, rows kept.
  db.ok("DROP MATERIALIZED VIEW mv");
  db.ok("CREATE MATERIALIZED VIEW mv AS SELECT id, id AS again FROM t");
  db.ok("CREATE UNIQUE INDEX mv_id ON mv (id)");
  db.begin();
  auto r = apply_concurrent_refresh(*db.scope(), "mv", definition, table, rows);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "invalid value: materialized view definition changed during concurrent refresh");
  db.rollback();
  EXPECT_EQ(show(db.rows("mv")), "(1, 1)(2, 2)");
}

TEST(Matviews, DropRefusedWhileAViewReadsIt) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INT PRIMARY KEY)");
  db.ok("CREATE MATERIALIZED VIEW mv AS SELECT id FROM t");
  db.ok("CREATE INDEX mv_i ON mv (id)");
  db.ok("CREATE VIEW v AS SELECT id FROM mv");
  EXPECT_EQ(db.error("DROP MATERIALIZED VIEW mv"),
            "unsupported: cannot drop materialized view 'mv': view 'v' depends on it");
  db.ok("DROP MATERIALIZED VIEW mv CASCADE");
  EXPECT_TRUE(db.schema().views.empty());
  EXPECT_TRUE(db.schema().matviews.empty());
  EXPECT_EQ(db.schema().table("mv"), nullptr);
  Schema fresh = db.reload();
  EXPECT_TRUE(fresh.views.empty() && fresh.matviews.empty());
  for (const std::string& name : db.tree_names()) EXPECT_FALSE(name.find("mv") != std::string::npos) << name;
  EXPECT_EQ(db.error("DROP MATERIALIZED VIEW mv"), "table 'mv' not found");
  EXPECT_TRUE(db.run("DROP MATERIALIZED VIEW IF EXISTS mv").has_value());
}

}  // namespace
}  // namespace dz::sql::ddl::testing
