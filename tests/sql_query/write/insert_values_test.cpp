#include <gtest/gtest.h>

#include <limits>

#include "sql/encoding/key_codec.hpp"
#include "sql/schema/index_keys.hpp"
#include "write_fixture.hpp"

namespace dz::sql::write_testing {
namespace {

constexpr std::string_view kT =
    "CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT NOT NULL DEFAULT 'x', b INTEGER, "
    "g INTEGER GENERATED ALWAYS AS (b * 2) STORED)";

TEST(InsertValues, DefaultsGeneratedColumnsAndRowIdsComeBackThroughReturning) {
  WriteFixture f;
  f.create_table(kT);
  auto r = f.run("INSERT INTO t (b) VALUES (5), (NULL) RETURNING id, a, g");
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r->is_query());
  EXPECT_EQ(r->query().columns, (std::vector<std::string>{"id", "a", "g"}));
  EXPECT_EQ(show(r->query().rows), "(1,'x',10)(2,'x',NULL)");
  EXPECT_EQ(show(f.rows("t")), "(1,'x',5,10)(2,'x',NULL,NULL)");
}

TEST(InsertValues, RefusedRowsWriteNothing) {
  const struct {
    std::string_view sql;
    std::string_view error;
  } cases[] = {
      {"INSERT INTO t (id, g) VALUES (9, 1)", "cannot insert into generated column 'g'"},
      {"INSERT INTO t VALUES (9, 'y', 1, 2)", "cannot insert into generated column 'g'"},
      {"INSERT INTO t (id, a) VALUES (3, NULL)", "NOT NULL constraint failed: a"},
      {"INSERT INTO t VALUES (1, 'y', 0)", "duplicate primary key"},
      {"INSERT INTO t (id, id) VALUES (3, 4)", "duplicate column: id"},
      {"INSERT INTO t (nope) VALUES (1)", "column 'nope' not found"},
      {"INSERT INTO missing VALUES (1)", "table 'missing' not found"},
      {"INSERT INTO t VALUES (3, 'a', 1, 2, 5)", "invalid value: INSERT has more expressions than target columns"},
      {"INSERT INTO t (id, a) VALUES (3)", "invalid value: INSERT has more target columns than expressions"},
      {"INSERT INTO t (id, b) VALUES (3, 'abc')", ""},
  };
  for (const auto& c : cases) {
    WriteFixture f;
    f.create_table(kT);
    ASSERT_EQ(f.count_of("INSERT INTO t (id, b) VALUES (1, 1)"), 1u);
    const std::string error = f.error_of(c.sql);
    if (c.error.empty()) {
      EXPECT_NE(error, "(no error)") << c.sql;
    } else {
      EXPECT_EQ(error, c.error) << c.sql;
    }
    EXPECT_EQ(show(f.rows("t")), "(1,'x',1,2)") << c.sql;
  }
}

TEST(InsertValues, ChecksFollowTheTruthRule) {
  WriteFixture f;
  f.create_table(
      "CREATE TABLE c (id INTEGER PRIMARY KEY, x INTEGER CONSTRAINT pos CHECK (x > 0), y INTEGER CHECK (y <> 3), "
      "CHECK (x < 100))");
  EXPECT_EQ(f.count_of("INSERT INTO c VALUES (1, NULL, NULL)"), 1u);
  EXPECT_EQ(f.error_of("INSERT INTO c VALUES (2, 0, 1)"), "CHECK constraint failed: pos");
  EXPECT_EQ(f.error_of("INSERT INTO c VALUES (2, 1, 3)"), "CHECK constraint failed: y");
  EXPECT_EQ(f.error_of("INSERT INTO c VALUES (2, 100, 1)"), "CHECK constraint failed: x < 100");
  EXPECT_EQ(f.count_of("INSERT INTO c VALUES (2, 99, 4)"), 1u);
}

TEST(InsertValues, RowIdsCountFromTheLargestKeyTheTransactionSees) {
  WriteFixture f;
  f.create_table("CREATE TABLE r (id INTEGER PRIMARY KEY, v TEXT)");
  EXPECT_EQ(f.count_of("INSERT INTO r VALUES (NULL, 'a'), (NULL, 'b')"), 2u);
  EXPECT_EQ(f.count_of("INSERT INTO r VALUES (10, 'c'), (NULL, 'd')"), 2u);
  EXPECT_EQ(f.count_of("INSERT INTO r (v) VALUES ('e')"), 1u);
  EXPECT_EQ(f.count_of("INSERT INTO r VALUES (-5, 'f')"), 1u);
  ASSERT_TRUE(f.commit());
  EXPECT_EQ(f.count_of("INSERT INTO r (v) VALUES ('g')"), 1u);
  EXPECT_EQ(show(f.rows("r")), "(-5,'f')(1,'a')(2,'b')(10,'c')(11,'d')(12,'e')(13,'g')");

  EXPECT_EQ(f.count_of("INSERT INTO r VALUES (9223372036854775807, 'max')"), 1u);
  EXPECT_EQ(f.error_of("INSERT INTO r (v) VALUES ('over')"), "integer overflow");
  EXPECT_EQ(f.rows("r").size(), 8u);
}

TEST(InsertValues, ParametersAndCoercionToColumnTypes) {
  WriteFixture f;
  f.create_table("CREATE TABLE p (id INTEGER PRIMARY KEY, r REAL, s TEXT)");
  auto r = f.run("INSERT INTO p VALUES ($1, $2, $3) RETURNING *", {I(4), I(2), T("z")});
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->query().rows.size(), 1u);
  EXPECT_TRUE(r->query().rows[0][1].is(ValueKind::Real));
  EXPECT_EQ(r->query().columns, (std::vector<std::string>{"id", "r", "s"}));
}

// The unique entries are written insert-if-absent: a collision never
// overwrites the other row's entry, and takes back this row's.
TEST(InsertValues, UniqueCollisionsLeaveTheOtherRowAndItsEntriesAlone) {
  WriteFixture f;
  f.create_table("CREATE TABLE u (id INTEGER PRIMARY KEY, x TEXT UNIQUE, y INTEGER)");
  f.create_index("CREATE INDEX u_y ON u (y)");
  ASSERT_EQ(f.count_of("INSERT INTO u VALUES (1, 'x', 7)"), 1u);
  const std::string uq = index_tree_name("u", "__uq_u_x");
  const std::string iy = index_tree_name("u", "u_y");
  EXPECT_EQ(f.error_of("INSERT INTO u VALUES (2, 'x', 8)"),
            "unique constraint violated: constraint 'x', UNIQUE (x) of table 'u'");
  EXPECT_EQ(f.error_of("INSERT INTO u VALUES (1, 'y', 9)"), "duplicate primary key");
  EXPECT_EQ(f.entries("u"), 1u);
  EXPECT_EQ(f.entries(uq), 1u);
  EXPECT_EQ(f.entries(iy), 1u);
  std::vector<uint8_t> k;
  encode_key_value(k, T("x"));
  auto entry = f.txn().table_get(uq, k);
  ASSERT_TRUE(entry && *entry);
  std::vector<uint8_t> row_key;
  encode_key_value(row_key, I(1));
  EXPECT_EQ(**entry, row_key);
  // NULLs never collide.
  EXPECT_EQ(f.count_of("INSERT INTO u VALUES (3, NULL, 1), (4, NULL, 1)"), 2u);
  EXPECT_EQ(f.entries(uq), 3u);
  EXPECT_EQ(f.entries(iy), 3u);
}

TEST(InsertValues, KeylessTablesTakeAHiddenRowKey) {
  WriteFixture f;
  f.create_table("CREATE TABLE h (a TEXT, b INTEGER)");
  EXPECT_EQ(f.count_of("INSERT INTO h VALUES ('p', 1), ('p', 1), (NULL, NULL)"), 3u);
  EXPECT_EQ(show(f.rows("h")), "('p',1)('p',1)(NULL,NULL)");
}

TEST(InsertValues, AppendsAndOtherWritesAreRecordedPerTable) {
  WriteFixture f;
  f.create_table("CREATE TABLE a (id INTEGER PRIMARY KEY, n INTEGER)");
  f.create_table("CREATE TABLE s (k TEXT PRIMARY KEY)");
  ASSERT_EQ(f.count_of("INSERT INTO a VALUES (5, 0), (6, 0), (NULL, 0)"), 3u);
  EXPECT_EQ(f.schema().appended_tables.at("a"), 5);
  EXPECT_FALSE(f.schema().written_tables.contains("a"));
  ASSERT_EQ(f.count_of("INSERT INTO a VALUES (3, 0)"), 1u);
  EXPECT_FALSE(f.schema().appended_tables.contains("a"));
  EXPECT_TRUE(f.schema().written_tables.contains("a"));
  ASSERT_EQ(f.count_of("INSERT INTO s VALUES ('k')"), 1u);
  EXPECT_TRUE(f.schema().written_tables.contains("s"));

  WriteFixture g;
  g.create_table("CREATE TABLE a (id INTEGER PRIMARY KEY, n INTEGER)");
  ASSERT_EQ(g.count_of("INSERT INTO a VALUES (1, 0)"), 1u);
  EXPECT_EQ(g.schema().appended_tables.at("a"), 1);
  ASSERT_EQ(g.count_of("INSERT INTO a VALUES (1, 0) ON CONFLICT (id) DO UPDATE SET n = 1"), 1u);
  EXPECT_TRUE(g.schema().written_tables.contains("a"));
  EXPECT_FALSE(g.schema().appended_tables.contains("a"));
}

TEST(InsertValues, MaterializedViewsAndPlainViewsRefuseRows) {
  WriteFixture f;
  f.create_table("CREATE TABLE base (id INTEGER PRIMARY KEY)");
  f.create_view("v", "SELECT id FROM base");
  f.schema().matviews["mv"] = MatviewDef{"mv", "SELECT id FROM base", "base", true, 0};
  EXPECT_EQ(f.error_of("INSERT INTO v VALUES (1)"), "cannot modify view 'v'");
  EXPECT_EQ(f.error_of("INSERT INTO mv VALUES (1)"),
            "cannot modify view 'materialized view 'mv' is read-only — use REFRESH MATERIALIZED VIEW'");
}

}  // namespace
}  // namespace dz::sql::write_testing
