// The system-table scans over Schemas built by DDL: registration and
// lookup, byte order of names, the cancel flag at every table, and the
// listings' rules that the connection-level tests do not reach.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <random>
#include <sstream>

#include "../ddl/ddl_fixture.hpp"
#include "sql/eval/value_text.hpp"
#include "sql/system/system_table.hpp"

namespace dz::sql::testing {
namespace {

using ddl::testing::DdlDb;

constexpr const char* kNine[] = {
    "pg_timezone_names",          "pg_timezone_abbrevs",        "information_schema.tables",
    "information_schema.columns", "information_schema.key_column_usage",
    "information_schema.table_constraints", "information_schema.triggers", "vantrel_triggers_status",
    "pg_matviews"};

std::string show(const QueryResult& r) {
  std::ostringstream out;
  for (const Row& row : r.rows) {
    out << "(";
    for (size_t i = 0; i < row.size(); ++i) out << (i ? ", " : "") << value_display(row[i]);
    out << ")";
  }
  return out.str();
}

// The scan of one system table of the Schema, rendered.
std::string scan(const Schema& schema, std::string_view table, const CancelFlag* cancel = nullptr) {
  const SystemTable* t = schema.system_table(table);
  if (t == nullptr) return "no such system table";
  auto r = t->scan(schema, cancel);
  if (!r) return r.error().display();
  return show(*r);
}

class SystemScans : public ::testing::Test {
 protected:
  void SetUp() override { register_all_system_tables(db_.schema()); }
  DdlDb db_;
};

TEST_F(SystemScans, RegistryHoldsTheNineTablesUnderTheirNames) {
  const Schema& schema = db_.schema();
  EXPECT_EQ(schema.system_tables.size(), 9u);
  for (const char* name : kNine) {
    const SystemTable* t = schema.system_table(name);
    ASSERT_NE(t, nullptr) << name;
    EXPECT_EQ(t->name(), name);
    auto r = t->scan(schema, nullptr);
    ASSERT_TRUE(r) << name;
    ASSERT_EQ(r->columns.size(), t->columns().size()) << name;
    for (size_t i = 0; i < r->columns.size(); ++i) EXPECT_EQ(r->columns[i], t->columns()[i]) << name;
    for (const Row& row : r->rows) EXPECT_EQ(row.size(), r->columns.size()) << name;
  }
  EXPECT_EQ(schema.system_table("timezone_names"), schema.system_table("pg_timezone_names"));
  EXPECT_EQ(schema.system_table("timezone_abbrevs"), schema.system_table("pg_timezone_abbrevs"));
  EXPECT_EQ(schema.system_table("PG_MATVIEWS"), nullptr) << "keys compare exactly";
  EXPECT_EQ(schema.system_table("information_schema"), nullptr);
}

TEST_F(SystemScans, TrippedFlagFailsEveryTableWithNoRows) {
  db_.ok("CREATE TABLE t (id INTEGER PRIMARY KEY)");
  const CancelFlag flag = CancelFlag::make();
  flag.cancel();
  for (const char* name : kNine) {
    EXPECT_EQ(scan(db_.schema(), name, &flag), "storage error: the operation was cancelled") << name;
  }
}

TEST_F(SystemScans, NamesSortByTheirBytes) {
  for (const char* sql : {"CREATE TABLE ab (x INTEGER)", "CREATE TABLE \"B\" (x INTEGER)",
                          "CREATE TABLE a (x INTEGER)", "CREATE VIEW aa AS SELECT 1",
                          "CREATE TABLE \"A2\" (x INTEGER)", "CREATE MATERIALIZED VIEW a1 AS SELECT 1 AS one"}) {
    db_.ok(sql);
  }
  EXPECT_EQ(scan(db_.schema(), "information_schema.tables"),
            "(vantrel, public, A2, BASE TABLE)(vantrel, public, B, BASE TABLE)(vantrel, public, a, BASE TABLE)"
            "(vantrel, public, a1, MATERIALIZED VIEW)"
            "(vantrel, public, aa, VIEW)(vantrel, public, ab, BASE TABLE)");
  // The storage table of a materialized view still lists its columns.
  const CancelFlag untripped = CancelFlag::make();
  const std::string columns = scan(db_.schema(), "information_schema.columns");
  EXPECT_EQ(columns, scan(db_.schema(), "information_schema.columns", &untripped));
  EXPECT_NE(columns.find("a1, one"), std::string::npos) << columns;
}

TEST_F(SystemScans, MatviewLookupFoldsOnlyAsciiLetters) {
  db_.ok("CREATE MATERIALIZED VIEW \"mvé\" AS SELECT 1 AS one");
  EXPECT_NE(db_.schema().matview("MVé"), nullptr);
  EXPECT_NE(db_.schema().matview("mvé"), nullptr);
  EXPECT_EQ(db_.schema().matview("MVÉ"), nullptr);
  EXPECT_EQ(db_.schema().matview("mv"), nullptr);
}

TEST_F(SystemScans, MatviewWithoutStorageTableHasNoIndexes) {
  db_.ok("CREATE TABLE t (id INTEGER PRIMARY KEY)");
  db_.ok("CREATE MATERIALIZED VIEW mv AS SELECT id FROM t");
  db_.ok("CREATE UNIQUE INDEX mv_id ON mv (id)");
  EXPECT_EQ(scan(db_.schema(), "pg_matviews"), "(public, mv, vantrel, NULL, TRUE, TRUE, SELECT id FROM t)");
  Schema copy = db_.reload();
  register_all_system_tables(copy);
  copy.remove_table("mv");
  EXPECT_EQ(scan(copy, "pg_matviews"), "(public, mv, vantrel, NULL, FALSE, TRUE, SELECT id FROM t)");
}

TEST_F(SystemScans, ConstraintNamesFollowTheCurrentNames) {
  db_.ok("CREATE TABLE \"Par\" (id INTEGER PRIMARY KEY)");
  db_.ok("CREATE TABLE k (a INTEGER CONSTRAINT a_pos CHECK (a > 0), b INTEGER CHECK (b > 0), "
         "FOREIGN KEY (a) REFERENCES \"Par\", CONSTRAINT named_ck CHECK (a < b), CHECK (a <> b))");
  EXPECT_EQ(scan(db_.schema(), "information_schema.table_constraints"),
            "(vantrel, public, Par_pkey, vantrel, public, Par, PRIMARY KEY)"
            "(vantrel, public, k_fkey, vantrel, public, k, FOREIGN KEY)"
            "(vantrel, public, named_ck, vantrel, public, k, CHECK)"
            "(vantrel, public, k_check, vantrel, public, k, CHECK)"
            "(vantrel, public, a_pos, vantrel, public, k, CHECK)"
            "(vantrel, public, k_b_check, vantrel, public, k, CHECK)");
  // An omitted referenced column list takes the parent's key when stored.
  const std::string usage = scan(db_.schema(), "information_schema.key_column_usage");
  EXPECT_NE(usage.find("(vantrel, public, k_fkey, vantrel, public, k, a, 1, Par, "), std::string::npos) << usage;
  db_.ok("ALTER TABLE k RENAME TO kk");
  EXPECT_NE(scan(db_.schema(), "information_schema.table_constraints").find("kk_b_check"), std::string::npos);
}

// Many tables and triggers: a flag that stays untripped changes nothing,
// over more rows than one poll period.
TEST_F(SystemScans, UntrippedFlagGivesTheSameRowsAsNone) {
  const uint64_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  db_.ok("CREATE TABLE log (n INTEGER)");
  for (int i = 0; i < 40; ++i) {
    const std::string name = (rng() % 2 ? "T" : "t") + std::to_string(rng() % 1000);
    if (!db_.error("CREATE TABLE \"" + name + "\" (id INTEGER PRIMARY KEY, x INTEGER CHECK (x > 0), y TEXT)").empty())
      continue;
    db_.ok("CREATE TRIGGER \"tr_" + name + "\" AFTER INSERT OR DELETE ON \"" + name +
           "\" FOR EACH ROW BEGIN INSERT INTO log VALUES (1); END");
  }
  const CancelFlag untripped = CancelFlag::make();
  for (const char* name : kNine) {
    if (std::string_view(name).starts_with("pg_timezone")) continue;
    EXPECT_EQ(scan(db_.schema(), name), scan(db_.schema(), name, &untripped)) << name;
  }
}

}  // namespace
}  // namespace dz::sql::testing
