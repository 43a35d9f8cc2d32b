// CREATE TABLE, DROP TABLE and TRUNCATE through the executors.
#include <gtest/gtest.h>

#include "ddl_fixture.hpp"
#include "sql/ddl/table_ddl.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/schema/table_record.hpp"

namespace dz::sql::ddl::testing {
namespace {

Value I(int64_t v) { return Value::integer(v); }
Value T(std::string_view s) { return Value::text(s); }

TEST(CreateTable, DefinitionFromTheStatement) {
  DdlDb db;
  db.ok("CREATE TABLE k (A TEXT, b INT, c TEXT COLLATE NOCASE UNIQUE, PRIMARY KEY (a, B), CHECK (b > 0))");
  const TableSchema* k = db.schema().table("K");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->primary_key, (std::vector<uint16_t>{0, 1}));
  EXPECT_FALSE(k->columns[0].nullable);  // key columns are NOT NULL
  EXPECT_FALSE(k->columns[1].nullable);
  EXPECT_TRUE(k->columns[2].nullable);
  ASSERT_EQ(k->indexes.size(), 1u);
  EXPECT_EQ(k->indexes[0].name, "__uq_k_0");
  EXPECT_TRUE(k->indexes[0].unique);
  EXPECT_EQ(std::get<ColumnKey>(k->indexes[0].keys[0]).collation, Collation::NoCase);
  EXPECT_TRUE(db.tree_exists("k"));
  EXPECT_TRUE(db.tree_exists("__idx_k___uq_k_0"));
  // The stored record is what a fresh load reads back.
  Schema fresh = db.reload();
  ASSERT_NE(fresh.table("k"), nullptr);
  EXPECT_EQ(*encode_table_schema(*fresh.table("k")), *encode_table_schema(*k));
  // IF NOT EXISTS over a taken name changes nothing.
  auto again = db.run("CREATE TABLE IF NOT EXISTS K (z INT)");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->is_empty());
  EXPECT_EQ(db.schema().table("k")->columns.size(), 3u);
}

TEST(CreateTable, Refusals) {
  DdlDb db;
  db.ok("CREATE TABLE p (id INT PRIMARY KEY, u INT UNIQUE, n INT)");
  struct Case {
    const char* sql;
    const char* error;
  };
  const Case cases[] = {
      {"CREATE TABLE p (x INT)", "table 'p' already exists"},
      {"CREATE TABLE P (x INT)", "table 'P' already exists"},
      {"CREATE TABLE t (a INT, A INT)", "duplicate column: A"},
      {"CREATE TABLE t (a INT, PRIMARY KEY (b))", "column 'b' not found"},
      {"CREATE TABLE t (a INT REFERENCES nope(id))", "table 'nope' not found"},
      {"CREATE TABLE t (a INT REFERENCES p(n))",
       "FOREIGN KEY constraint violated: no compatible unique index backs the referenced columns in 'p'"},
      {"CREATE TABLE t (a INT REFERENCES p(zz))", "column 'zz' not found"},
      {"CREATE TABLE t (a INT, b INT GENERATED ALWAYS AS (a + 1) STORED, c INT GENERATED ALWAYS AS (b * 2) STORED)",
       "GENERATED column 'b' cannot reference another generated column"},
  };
  for (const Case& c : cases) EXPECT_EQ(db.error(c.sql), c.error) << c.sql;
  // Nothing of a refused statement stays behind.
  EXPECT_EQ(db.schema().table("t"), nullptr);
  EXPECT_FALSE(db.tree_exists("t"));
}

TEST(CreateTable, ForeignKeysResolveTheirParent) {
  DdlDb db;
  db.ok("CREATE TABLE Par (id INT PRIMARY KEY, code TEXT UNIQUE)");
  db.ok("CREATE TABLE c (x INT REFERENCES Par ON DELETE CASCADE, y TEXT REFERENCES par(code))");
  db.ok("CREATE TABLE tree (id INT PRIMARY KEY, up INT REFERENCES tree(id))");
  db.ok(R"(CREATE TABLE "Up" ("MixedId" INT PRIMARY KEY, "Code" TEXT UNIQUE))");
  db.ok(R"(CREATE TABLE d (a INT REFERENCES "Up"("MixedId"), b TEXT REFERENCES up(code)))");
  const TableSchema* c = db.schema().table("c");
  ASSERT_EQ(c->foreign_keys.size(), 2u);
  // The parent's stored name, its key columns when none are named.
  EXPECT_EQ(c->foreign_keys[0].foreign_table, "Par");
  EXPECT_EQ(c->foreign_keys[0].referred_columns, (std::vector<std::string>{"id"}));
  EXPECT_EQ(c->foreign_keys[0].on_delete, ForeignKeyAction::Cascade);
  EXPECT_EQ(c->foreign_keys[1].foreign_table, "Par");
  // Child-side indexes let parent changes find their children.
  std::vector<std::string> names;
  for (const IndexDef& i : c->indexes) names.push_back(i.name);
  EXPECT_EQ(names, (std::vector<std::string>{"__fk_c_0", "__fk_c_1"}));
  EXPECT_TRUE(db.tree_exists(index_tree_name("c", "__fk_c_0")));
  EXPECT_EQ(db.schema().table("tree")->foreign_keys[0].foreign_table, "tree");
  // Named referenced columns are kept as the parent stores them, whatever
  // the spelling that named them.
  auto expect_stored_names = [](const Schema& schema) {
    const TableSchema* d = schema.table("d");
    ASSERT_EQ(d->foreign_keys.size(), 2u);
    EXPECT_EQ(d->foreign_keys[0].referred_columns, (std::vector<std::string>{"MixedId"}));
    EXPECT_EQ(d->foreign_keys[1].referred_columns, (std::vector<std::string>{"Code"}));
  };
  expect_stored_names(db.schema());
  expect_stored_names(db.reload());
  EXPECT_FALSE(db.schema().missing_fk_index_table.has_value());
}

TEST(DropTable, RemovesTreesRecordAndDefinition) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INT PRIMARY KEY, a TEXT UNIQUE, b INT)");
  db.ok("CREATE INDEX tb ON t (b)");
  db.insert("t", {{I(1), T("x"), I(5)}, {I(2), T("y"), I(6)}});
  db.ok("DROP TABLE T");
  EXPECT_EQ(db.schema().table("t"), nullptr);
  EXPECT_EQ(db.reload().table("t"), nullptr);
  EXPECT_TRUE(db.tree(std::string(kSchemaTree)).empty());
  for (const std::string& name : db.tree_names()) {
    EXPECT_TRUE(name.starts_with("_")) << name;
    EXPECT_FALSE(name.starts_with("__idx_t")) << name;
  }
  EXPECT_EQ(db.error("DROP TABLE t"), "table 't' not found");
  EXPECT_TRUE(db.run("DROP TABLE IF EXISTS t").has_value());
  // The name is free again, with no old rows or index names.
  db.ok("CREATE TABLE t (id INT PRIMARY KEY)");
  db.ok("CREATE INDEX tb ON t (id)");
  EXPECT_TRUE(db.rows("t").empty());
}

TEST(DropTable, ReferencedTablesAreRefusedUntilTheChildGoes) {
  DdlDb db;
  db.ok("CREATE TABLE p (id INT PRIMARY KEY, u INT)");
  db.ok("CREATE UNIQUE INDEX pu ON p (u)");
  db.ok("CREATE TABLE c (id INT PRIMARY KEY, pid INT REFERENCES p(id), pu INT REFERENCES p(u))");
  db.insert("p", {{I(1), I(10)}});
  db.insert("c", {{I(1), I(1), I(10)}});
  EXPECT_EQ(db.error("DROP TABLE p"), "FOREIGN KEY constraint violated: cannot drop table 'p': referenced by 'c'");
  EXPECT_EQ(db.error("DROP INDEX pu"), "FOREIGN KEY constraint violated: index 'pu' backs a foreign key of 'c'");
  EXPECT_EQ(db.error("TRUNCATE p"), "FOREIGN KEY constraint violated: cannot truncate 'p': referenced by 'c'");
  // Both tables in one TRUNCATE leave no dangling key.
  db.ok("TRUNCATE p, c");
  db.insert("p", {{I(1), I(10)}});
  db.ok("DROP TABLE c");
  db.ok("DROP INDEX pu");
  db.ok("TRUNCATE p");
  db.ok("DROP TABLE p");
  EXPECT_TRUE(db.schema().tables.empty());
}

TEST(Truncate, EmptiesTableAndIndexesKeepingDefinitions) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INT PRIMARY KEY, a TEXT UNIQUE)");
  db.insert("t", {{I(1), T("x")}, {I(2), T("y")}});
  auto r = db.run("TRUNCATE t");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->is_empty());
  EXPECT_TRUE(db.rows("t").empty());
  EXPECT_TRUE(db.tree("__idx_t___uq_t_0").empty());
  db.insert("t", {{I(1), T("x")}});  // the unique index was emptied too
  EXPECT_EQ(db.rows("t").size(), 1u);
  EXPECT_EQ(db.error("TRUNCATE nope"), "table 'nope' not found");
}

TEST(Ddl, ExplicitTransactionRollbackForgetsEverything) {
  DdlDb db;
  db.begin();
  db.ok("CREATE TABLE x (id INT PRIMARY KEY, a INT)");
  db.ok("CREATE INDEX xa ON x (a)");
  EXPECT_NE(db.schema().table("x"), nullptr);
  db.rollback();
  EXPECT_EQ(db.schema().table("x"), nullptr);
  EXPECT_EQ(db.error("DROP TABLE x"), "table 'x' not found");
  EXPECT_FALSE(db.tree_exists("x"));
}

// Many create/drop pairs give every catalog page back: the catalog of named
// trees ends where it started and "_schema" holds nothing.
TEST(Ddl, CreateDropPairsLeaveNoTrace) {
  DdlDb db;
  db.ok("CREATE TABLE keep (id INT PRIMARY KEY)");
  const size_t trees = db.tree_names().size();
  for (int i = 0; i < 300; ++i) {
    const std::string name = "t" + std::to_string(i % 7) + "_" + std::to_string(i);
    db.ok("CREATE TABLE " + name + " (id INT PRIMARY KEY, v TEXT UNIQUE)");
    db.ok("DROP TABLE " + name);
  }
  EXPECT_EQ(db.tree_names().size(), trees);
  EXPECT_EQ(db.tree(std::string(kSchemaTree)).size(), 1u);
}

}  // namespace
}  // namespace dz::sql::ddl::testing

namespace dz::sql::ddl::testing {
namespace {

// Every statement that changes a table's rows or definition marks the table
// rewritten for the commit (which also forgets its ANN state).
TEST(Ddl, TableChangesMarkTheTableWritten) {
  const char* const statements[] = {
      "TRUNCATE t",
      "ALTER TABLE t ADD COLUMN z INT",
      "ALTER TABLE t DROP COLUMN a",
      "ALTER TABLE t RENAME COLUMN a TO b",
      "CREATE INDEX ta ON t (a)",
      "DROP INDEX tu",
      "DROP TABLE t",
  };
  for (const char* sql : statements) {
    DdlDb db;
    db.ok("CREATE TABLE t (id INT PRIMARY KEY, a INT, u INT)");
    db.ok("CREATE UNIQUE INDEX tu ON t (u)");
    db.begin();
    db.schema().appended_tables["t"] = 5;
    db.ok(sql);
    EXPECT_TRUE(db.schema().written_tables.contains("t")) << sql;
    EXPECT_FALSE(db.schema().appended_tables.contains("t")) << sql;
    ASSERT_TRUE(db.commit().has_value());
  }
  DdlDb db;
  db.ok("CREATE TABLE t (id INT PRIMARY KEY)");
  db.begin();
  db.ok("ALTER TABLE t RENAME TO u");
  EXPECT_TRUE(db.schema().written_tables.contains("t"));
  EXPECT_TRUE(db.schema().written_tables.contains("u"));
  ASSERT_TRUE(db.commit().has_value());
}

// The drop by stored name serves TEMP cleanup: the internal table, its
// index trees and its name go; an absent name is TableNotFound.
TEST(DropTable, ByStoredNameForTempTables) {
  DdlDb db;
  db.ok("CREATE TABLE __temp_7_t (id INT PRIMARY KEY, v TEXT UNIQUE)");
  db.ok("CREATE INDEX tv ON __temp_7_t (v)");
  db.schema().register_temp_alias("t", "__temp_7_t");
  db.begin();
  ASSERT_TRUE(drop_table_by_name(*db.scope(), "__temp_7_t").has_value());
  EXPECT_FALSE(db.schema().temp_aliases.contains("t"));
  auto again = drop_table_by_name(*db.scope(), "__temp_7_t");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), "table '__temp_7_t' not found");
  ASSERT_TRUE(db.commit().has_value());
  for (const std::string& name : db.tree_names()) EXPECT_FALSE(name.find("__temp_") != std::string::npos) << name;
  EXPECT_EQ(db.reload().table("__temp_7_t"), nullptr);
}

}  // namespace
}  // namespace dz::sql::ddl::testing

namespace dz::sql::ddl::testing {
namespace {

TEST(Schema, NameInUseCoversTablesTempNamesMatviewsAndTransitionAliases) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INT PRIMARY KEY)");
  db.ok("CREATE VIEW v AS SELECT 1");
  db.ok("CREATE MATERIALIZED VIEW mv AS SELECT 1 AS one WITH NO DATA");
  Schema& s = db.schema();
  s.register_temp_alias("Tmp", "__temp_1_tmp");
  push_transition_aliases(NameMap{{"new_rows", "__trans_t_x_new"}});
  struct Case {
    const char* name;
    bool in_use;
  };
  const Case cases[] = {{"t", true},  {"T", true},   {"mv", true},      {"MV", true}, {"tmp", true},
                        {"TMP", true}, {"v", false}, {"new_rows", true}, {"New_Rows", true}, {"nope", false}};
  for (const Case& c : cases) EXPECT_EQ(s.name_in_use(c.name), c.in_use) << c.name;
  pop_transition_aliases();
  EXPECT_FALSE(s.name_in_use("new_rows"));
}

}  // namespace
}  // namespace dz::sql::ddl::testing
