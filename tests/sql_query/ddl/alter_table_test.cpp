// ALTER TABLE through the executors: columns added, dropped and renamed,
// tables renamed, with the rows already stored.
#include <gtest/gtest.h>

#include <algorithm>

#include "ddl_fixture.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/schema/table_record.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql::ddl::testing {
namespace {

Value I(int64_t v) { return Value::integer(v); }
Value T(std::string_view s) { return Value::text(s); }

uint32_t root_of(DdlDb& db, std::string_view table) {
  auto listed = db.manager().list_named_tables();
  for (const auto& info : *listed) {
    if (info.name == table) return info.root_page;
  }
  return 0;
}

TEST(AddColumn, OldRowsReadTheDefaultWithoutRewrite) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INT PRIMARY KEY, a TEXT)");
  db.insert("t", {{I(1), T("x")}, {I(2), T("y")}});
  const uint32_t root = root_of(db, "t");
  db.ok("ALTER TABLE t ADD COLUMN d INTEGER DEFAULT 7");
  EXPECT_EQ(root_of(db, "t"), root);
  EXPECT_EQ(show(db.rows("t")), "(1, x, 7)(2, y, 7)");
  // A row written under the new layout carries its own value.
  db.insert("t", {{I(3), T("z"), I(9)}});
  EXPECT_EQ(show(db.rows("t")), "(1, x, 7)(2, y, 7)(3, z, 9)");
  // The stored definition reads the old rows the same way.
  db.schema() = db.reload();
  EXPECT_EQ(show(db.rows("t")), "(1, x, 7)(2, y, 7)(3, z, 9)");
}

TEST(AddColumn, Refusals) {
  DdlDb db;
  db.ok("CREATE TABLE par (id INT PRIMARY KEY)");
  db.ok("CREATE TABLE t (id INT PRIMARY KEY, a TEXT)");
  db.insert("par", {{I(1)}});
  db.insert("t", {{I(1), T("x")}});
  struct Case {
    const char* sql;
    const char* error;
  };
  const Case cases[] = {
      {"ALTER TABLE t ADD COLUMN A INT", "duplicate column: A"},
      {"ALTER TABLE t ADD COLUMN e TIMESTAMP DEFAULT now()",
       "unsupported: volatile function NOW() not allowed in DEFAULT of an added column"},
      {"ALTER TABLE t ADD COLUMN f INT NOT NULL", "NOT NULL constraint failed: f"},
      {"ALTER TABLE t ADD COLUMN q INT DEFAULT 5 REFERENCES par(id)", "FOREIGN KEY constraint violated: par"},
      {"ALTER TABLE t ADD COLUMN r INT DEFAULT 1 REFERENCES nope(id)", "table 'nope' not found"},
      {"ALTER TABLE t ADD COLUMN c INT DEFAULT -1 CHECK (c > 0)", "CHECK constraint failed: c"},
      {"ALTER TABLE nope ADD COLUMN z INT", "table 'nope' not found"},
  };
  for (const Case& c : cases) EXPECT_EQ(db.error(c.sql), c.error) << c.sql;
  EXPECT_EQ(db.schema().table("t")->columns.size(), 2u);
  EXPECT_TRUE(db.run("ALTER TABLE t ADD COLUMN IF NOT EXISTS a INT").has_value());
  // A default the parent holds passes; so does NOT NULL with a DEFAULT.
  db.ok("ALTER TABLE t ADD COLUMN q INT DEFAULT 1 REFERENCES par(id)");
  db.ok("ALTER TABLE t ADD COLUMN f INT NOT NULL DEFAULT 3");
  EXPECT_EQ(show(db.rows("t")), "(1, x, 1, 3)");
  // The new key got its child-side index, filled from the old rows.
  EXPECT_EQ(db.tree(index_tree_name("t", "__fk_t_0")).size(), 1u);
}

TEST(AddColumn, StoredGeneratedColumnsAreComputedForOldRows) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INT PRIMARY KEY, a INT)");
  db.insert("t", {{I(1), I(10)}, {I(2), I(20)}});
  db.ok("ALTER TABLE t ADD COLUMN g INT GENERATED ALWAYS AS (a * 2) STORED");
  db.ok("ALTER TABLE t ADD COLUMN v INT GENERATED ALWAYS AS (a + 1) VIRTUAL");
  EXPECT_EQ(show(db.rows("t")), "(1, 10, 20, 11)(2, 20, 40, 21)");
}

TEST(DropColumn, KeepsPhysicalSlotsAndOldRows) {
  DdlDb db;
  db.ok("CREATE TABLE t (a INT PRIMARY KEY, b TEXT, c TEXT)");
  db.ok("CREATE INDEX tb ON t (b)");
  db.insert("t", {{I(1), T("b1"), T("c1")}});
  db.ok("ALTER TABLE t DROP COLUMN b");
  db.ok("ALTER TABLE t ADD COLUMN d INT DEFAULT 4");
  const TableSchema* t = db.schema().table("t");
  EXPECT_EQ(t->value_physical_positions, (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(t->dropped_positions, (std::vector<uint16_t>{0}));
  EXPECT_TRUE(t->indexes.empty());
  EXPECT_FALSE(db.tree_exists(index_tree_name("t", "tb")));
  EXPECT_EQ(show(db.rows("t")), "(1, c1, 4)");
  db.insert("t", {{I(2), T("c2"), I(5)}});
  EXPECT_EQ(show(db.rows("t")), "(1, c1, 4)(2, c2, 5)");
  EXPECT_EQ(*encode_table_schema(*db.reload().table("t")), *encode_table_schema(*t));
}

TEST(DropColumn, Refusals) {
  DdlDb db;
  db.ok("CREATE TABLE p (id INT PRIMARY KEY, u INT UNIQUE)");
  db.ok("CREATE TABLE t (a INT PRIMARY KEY, b INT, c INT CHECK (c > b), g INT GENERATED ALWAYS AS (a + 1) STORED, "
        "r INT REFERENCES p(id))");
  db.ok("CREATE TABLE c (x INT REFERENCES p(u))");
  struct Case {
    const char* sql;
    const char* error;
  };
  const Case cases[] = {
      {"ALTER TABLE t DROP COLUMN a", "unsupported: cannot drop column 'a': it is part of the primary key"},
      {"ALTER TABLE t DROP COLUMN b",
       "unsupported: cannot drop column 'b': the CHECK constraint of column 'c' reads it"},
      {"ALTER TABLE t DROP COLUMN r", "unsupported: cannot drop column 'r': a foreign key of 't' reads it"},
      {"ALTER TABLE p DROP COLUMN u", "unsupported: cannot drop column 'u': a foreign key of 'c' reads it"},
      {"ALTER TABLE t DROP COLUMN zz", "column 'zz' not found"},
  };
  for (const Case& c : cases) EXPECT_EQ(db.error(c.sql), c.error) << c.sql;
  EXPECT_TRUE(db.run("ALTER TABLE t DROP COLUMN IF EXISTS zz").has_value());
  db.ok("ALTER TABLE t DROP COLUMN c");
  db.ok("ALTER TABLE t DROP COLUMN b");
  EXPECT_EQ(db.schema().table("t")->columns.size(), 3u);
}

TEST(RenameColumn, FollowsEveryReference) {
  DdlDb db;
  db.ok("CREATE TABLE t (a INT PRIMARY KEY, c INT CHECK (c > 0), g INT GENERATED ALWAYS AS (c * 2) STORED)");
  db.ok("CREATE INDEX tc ON t (c)");
  db.ok("CREATE INDEX te ON t ((c + 1)) WHERE c > 1");
  db.ok("CREATE UNIQUE INDEX tu ON t (c)");
  db.ok("CREATE TABLE ch (x INT REFERENCES t(c))");
  db.insert("t", {{I(1), I(5), I(10)}});
  db.ok("ALTER TABLE t RENAME COLUMN c TO c2");
  const TableSchema* t = db.schema().table("t");
  EXPECT_EQ(t->columns[1].name, "c2");
  EXPECT_EQ(*t->columns[1].check_sql, "\"c2\" > 0");
  EXPECT_EQ(*t->columns[2].generated_sql, "\"c2\" * 2");
  EXPECT_EQ(std::get<ExpressionKey>(t->find_index("te")->keys[0]).sql, "\"c2\" + 1");
  EXPECT_EQ(*t->find_index("te")->predicate_sql, "\"c2\" > 1");
  EXPECT_EQ(db.schema().table("ch")->foreign_keys[0].referred_columns, (std::vector<std::string>{"c2"}));
  // The stored records read back to the same definitions and still resolve.
  Schema fresh = db.reload();
  EXPECT_EQ(*encode_table_schema(*fresh.table("t")), *encode_table_schema(*t));
  EXPECT_FALSE(fresh.missing_fk_index_table.has_value());
  EXPECT_EQ(show(db.rows("t")), "(1, 5, 10)");
  EXPECT_EQ(db.error("ALTER TABLE t RENAME COLUMN c2 TO A"), "duplicate column: A");
  EXPECT_EQ(db.error("ALTER TABLE t RENAME COLUMN nope TO z"), "column 'nope' not found");
}

TEST(RenameTable, MovesTreesRecordsAndReferences) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INT PRIMARY KEY, v TEXT UNIQUE)");
  db.ok("CREATE INDEX tv ON t (v)");
  db.ok("CREATE TABLE ch (x INT REFERENCES t(id))");
  db.ok("CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END");
  db.insert("t", {{I(1), T("a")}, {I(2), T("b")}});
  db.ok("ALTER TABLE t RENAME TO u");
  EXPECT_EQ(db.schema().table("t"), nullptr);
  EXPECT_EQ(show(db.rows("u")), "(1, a)(2, b)");
  EXPECT_EQ(db.schema().table("ch")->foreign_keys[0].foreign_table, "u");
  EXPECT_EQ(db.schema().triggers.count("t"), 0u);
  ASSERT_EQ(db.schema().triggers.count("u"), 1u);
  EXPECT_EQ(db.schema().triggers.at("u")[0].target, "u");
  for (const std::string& name : db.tree_names()) EXPECT_FALSE(name.starts_with("__idx_t_")) << name;
  EXPECT_EQ(db.tree(index_tree_name("u", "tv")).size(), 2u);
  Schema fresh = db.reload();
  EXPECT_EQ(fresh.table("t"), nullptr);
  ASSERT_NE(fresh.table("u"), nullptr);
  EXPECT_EQ(fresh.triggers.at("u")[0].target, "u");
  EXPECT_EQ(db.error("ALTER TABLE t RENAME TO w"), "table 't' not found");
  EXPECT_EQ(db.error("ALTER TABLE u RENAME TO ch"), "table 'ch' already exists");
  // Dropping the parent is still refused under its new name.
  EXPECT_EQ(db.error("DROP TABLE u"), "FOREIGN KEY constraint violated: cannot drop table 'u': referenced by 'ch'");
}

TEST(RenameTable, DeferredKeyChecksFollowTheNewNames) {
  DdlDb db;
  db.ok("CREATE TABLE p (id INT PRIMARY KEY)");
  db.ok("CREATE TABLE c (id INT PRIMARY KEY, pid INT REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)");
  db.begin();
  db.scope()->txn().push_deferred_fk_check(txn::DeferredFkCheck{"p", "c", {"pid"}, {}, {"id"}});
  db.ok("ALTER TABLE c RENAME TO c2");
  db.ok("ALTER TABLE p RENAME COLUMN id TO pk");
  db.ok("ALTER TABLE c2 RENAME COLUMN pid TO parent");
  // Renames append each owed check again under the new names (the old
  // entries stay and are passed over at commit once their names are gone):
  // the check under all three new names must be among them.
  const auto& checks = db.scope()->txn().deferred_fk_checks();
  const bool restaged = std::any_of(checks.begin(), checks.end(), [](const txn::DeferredFkCheck& c) {
    return c.table == "c2" && c.constraint == "p" && c.columns == std::vector<std::string>{"parent"} &&
           c.referenced_columns == std::vector<std::string>{"pk"};
  });
  EXPECT_TRUE(restaged);
  db.rollback();
}

}  // namespace
}  // namespace dz::sql::ddl::testing
