// The projection scan through SQL: bare SELECT lists of a 20-column table
// (some rows older than two added columns) give SQLite's rows and the
// general road's (the road switched off), over the read snapshot and inside
// a write transaction; other shapes are declined; an empty table gives the
// column names and no rows.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <random>

#include "select_fixture.hpp"
#include "sql/access/scan_source.hpp"
#include "sql/select/plain_projection.hpp"
#include "sql/select/road_switches.hpp"
#include "sql_query/access/access_fixture.hpp"
#include "sql_query/dml/dml_fixture.hpp"
#include "sqlite_oracle.hpp"

namespace dz::sql::select_test {
namespace {

using dml_testing::DmlDb;
using dml_testing::Lines;
using dml_testing::lines_of;

struct GeneralRoad {
  GeneralRoad() { select_road_switches().plain_projection = false; }
  ~GeneralRoad() { select_road_switches().plain_projection = true; }
};

TEST(ProjectionScan, RowsEqualSqliteAndTheGeneralRoad) {
  const uint64_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  DmlDb db;
  Sqlite lite;
  std::string columns = "id INTEGER PRIMARY KEY";
  for (int c = 0; c < 19; ++c) columns += fmt::format(", c{} {}", c, c % 3 == 2 ? "TEXT" : "INTEGER");
  for (const std::string& ddl : {"CREATE TABLE w (" + columns + ")", std::string("CREATE TABLE e (a INTEGER PRIMARY KEY, b TEXT)")}) {
    db.ok(ddl);
    lite.exec(ddl);
  }
  auto insert = [&](int from, int to, int width) {
    for (int id = from; id < to; ++id) {
      std::string values = std::to_string(id);
      for (int c = 0; c < width; ++c) {
        const int v = pick(-50, 50);
        values += pick(0, 6) == 0 ? std::string(", NULL") : c % 3 == 2 ? fmt::format(", 't{}'", v) : fmt::format(", {}", v);
      }
      const std::string sql = fmt::format("INSERT INTO w VALUES ({})", values);
      db.ok(sql);
      lite.exec(sql);
    }
  };
  insert(1, 200, 19);
  for (const char* alter : {"ALTER TABLE w ADD COLUMN c19 INTEGER DEFAULT 5", "ALTER TABLE w ADD COLUMN c20 TEXT"}) {
    db.ok(alter);
    lite.exec(alter);
  }
  insert(200, 320, 21);
  db.commit();
  const char* lists[] = {"c3",          "*",           "id",          "c7, c1, c7",  "c20, c19, c0", "c2, id, c5",
                         "w.c4, c18",   "c0 + c1, c2", "CASE WHEN c0 IS NULL THEN 1 ELSE c0 END", "c19",         "id, c19, c20", "c5 || 'x'"};
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      for (const std::string& sql : {std::string("DELETE FROM w WHERE id % 5 = 0"),
                                     fmt::format("UPDATE w SET c3 = {}, c20 = 'new' WHERE id % 7 = 1", pick(0, 9))}) {
        db.ok(sql);
        lite.exec(sql);
      }
    }
    for (const char* list : lists) {
      const std::string sql = fmt::format("SELECT {} FROM w", list);
      SCOPED_TRACE(sql);
      const Lines want = lines_of(lite.rows(sql));
      const Lines got = round == 0 ? db.query(sql) : db.query_in_write(sql);
      EXPECT_EQ(got, want);
      GeneralRoad general;
      EXPECT_EQ(round == 0 ? db.query(sql) : db.query_in_write(sql), want);
    }
  }
}

TEST(ProjectionScan, DeclinesOtherShapesAndNamesAnEmptyTablesColumns) {
  SelectFixture db;
  db.create_table("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT)", {{I(1), I(2), T("x")}});
  db.create_table("CREATE TABLE e (id INTEGER PRIMARY KEY, a INTEGER, b TEXT)");
  txn::ReadTxn r = db.begin_read();
  ReadScanSource source(r);
  for (const char* sql : {"SELECT a FROM t LIMIT 1", "SELECT a FROM t ORDER BY a", "SELECT DISTINCT a FROM t",
                          "SELECT a FROM t WHERE a > 1", "SELECT count(*) FROM t", "SELECT upper(b) FROM t",
                          "SELECT a FROM t OFFSET 1"}) {
    auto got = execute_plain_projection(source, access_testing::parse_select(sql), *db.schema().table("t"), nullptr);
    ASSERT_TRUE(got) << sql << ": " << got.error().display();
    EXPECT_FALSE(got->has_value()) << sql;
  }
  auto empty = execute_plain_projection(source, access_testing::parse_select("SELECT b, a AS x, id FROM e"),
                                        *db.schema().table("e"), nullptr);
  ASSERT_TRUE(empty && empty->has_value());
  EXPECT_EQ((*empty)->columns, (std::vector<std::string>{"b", "x", "id"}));
  EXPECT_TRUE((*empty)->rows.empty());
  EXPECT_EQ(db.error("SELECT nope FROM e"), "column 'nope' not found");
  CancelFlag flag = CancelFlag::make();
  flag.cancel();
  auto cancelled = execute_plain_projection(source, access_testing::parse_select("SELECT a FROM t"),
                                            *db.schema().table("t"), &flag);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is_interrupted());
}

}  // namespace
}  // namespace dz::sql::select_test
