// CREATE/DROP TRIGGER and VIEW records and their checks.
#include <gtest/gtest.h>

#include "ddl_fixture.hpp"

namespace dz::sql::ddl::testing {
namespace {

TEST(Triggers, StoredLoadedAndDropped) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INT PRIMARY KEY, a INT)");
  db.ok("CREATE TABLE log (x INT)");
  db.ok("CREATE TRIGGER Tr AFTER UPDATE OF A ON t FOR EACH ROW WHEN (NEW.a > 0) BEGIN INSERT INTO log VALUES (1); END");
  ASSERT_EQ(db.schema().triggers.at("t").size(), 1u);
  const TriggerDef& def = db.schema().triggers.at("t")[0];
  EXPECT_EQ(def.name, "tr");
  EXPECT_EQ(def.events[0].columns, (std::vector<std::string>{"a"}));
  Schema fresh = db.reload();
  ASSERT_EQ(fresh.triggers.at("t").size(), 1u);
  EXPECT_EQ(fresh.triggers.at("t")[0].body_sql, def.body_sql);
  EXPECT_EQ(fresh.triggers.at("t")[0].when_sql, def.when_sql);
  // Switched off and on through ALTER TABLE, stored each time.
  db.ok("ALTER TABLE t DISABLE TRIGGER tr");
  EXPECT_FALSE(db.reload().triggers.at("t")[0].enabled);
  db.ok("ALTER TABLE t ENABLE TRIGGER ALL");
  EXPECT_TRUE(db.reload().triggers.at("t")[0].enabled);
  EXPECT_EQ(db.error("ALTER TABLE t ENABLE TRIGGER nope"), "invalid value: trigger 'nope' not found");
  // A renamed column follows into the UPDATE OF list.
  db.ok("ALTER TABLE t RENAME COLUMN a TO b");
  EXPECT_EQ(db.reload().triggers.at("t")[0].events[0].columns, (std::vector<std::string>{"b"}));
  db.ok("DROP TRIGGER tr");
  EXPECT_EQ(db.reload().triggers.count("t"), 0u);
  EXPECT_TRUE(db.tree("_triggers").empty());
  EXPECT_EQ(db.error("DROP TRIGGER tr"), "invalid value: trigger 'tr' not found");
  EXPECT_TRUE(db.run("DROP TRIGGER IF EXISTS tr").has_value());
}

TEST(Triggers, Refusals) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INT PRIMARY KEY, a INT)");
  db.ok("CREATE VIEW v AS SELECT id FROM t");
  db.ok("CREATE TRIGGER tr BEFORE INSERT ON t BEGIN SELECT 1; END");
  struct Case {
    const char* sql;
    const char* error_start;
  };
  const Case cases[] = {
      {"CREATE TRIGGER TR AFTER INSERT ON t BEGIN SELECT 1; END", "invalid value: trigger 'tr' already exists"},
      {"CREATE TRIGGER x AFTER INSERT ON t BEGIN CREATE TABLE z (a INT); END",
       "unsupported: trigger body may only contain INSERT/UPDATE/DELETE/SELECT, got: CreateTable("},
      {"CREATE TRIGGER x INSTEAD OF INSERT ON t BEGIN SELECT 1; END",
       "unsupported: INSTEAD OF triggers are only allowed on views"},
      {"CREATE TRIGGER x AFTER INSERT ON v BEGIN SELECT 1; END", "unsupported: triggers on views must be INSTEAD OF"},
      {"CREATE TRIGGER x AFTER INSERT ON t WHEN (EXISTS (SELECT 1)) BEGIN SELECT 1; END",
       "unsupported: subquery in trigger WHEN condition"},
      {"CREATE TRIGGER x AFTER INSERT ON t REFERENCING NEW TABLE AS n FOR EACH ROW BEGIN SELECT 1; END",
       "unsupported: REFERENCING is only supported on AFTER ... FOR EACH STATEMENT triggers"},
      {"CREATE TRIGGER x AFTER UPDATE OF zz ON t BEGIN SELECT 1; END", "column 'zz' not found"},
      {"CREATE TRIGGER x AFTER INSERT ON nope BEGIN SELECT 1; END", "table 'nope' not found"},
  };
  for (const Case& c : cases) {
    const std::string error = db.error(c.sql);
    EXPECT_TRUE(error.starts_with(c.error_start)) << c.sql << "\n  got: " << error;
  }
  db.ok("CREATE TRIGGER x INSTEAD OF INSERT ON v BEGIN INSERT INTO t VALUES (NEW.id, 0); END");
  db.ok("CREATE TRIGGER y AFTER INSERT ON t REFERENCING NEW TABLE AS n FOR EACH STATEMENT BEGIN SELECT 1; END");
  // Dropping the view or the table takes their triggers along.
  db.ok("DROP VIEW v");
  db.ok("DROP TABLE t");
  EXPECT_TRUE(db.schema().triggers.empty());
  EXPECT_TRUE(db.tree("_triggers").empty());
}

TEST(Views, StoredReplacedAndDropped) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INT PRIMARY KEY)");
  db.ok("CREATE VIEW V (x) AS SELECT id FROM t");
  EXPECT_EQ(db.reload().views.at("v").column_aliases, (std::vector<std::string>{"x"}));
  EXPECT_EQ(db.error("CREATE VIEW v AS SELECT 1"), "view 'v' already exists");
  EXPECT_EQ(db.error("CREATE VIEW t AS SELECT 1"), "table 't' already exists");
  EXPECT_TRUE(db.run("CREATE VIEW IF NOT EXISTS v AS SELECT 2").has_value());
  db.ok("CREATE OR REPLACE VIEW v AS SELECT 3");
  EXPECT_EQ(db.reload().views.at("v").sql, "SELECT 3");
  db.ok("DROP VIEW v");
  EXPECT_TRUE(db.reload().views.empty());
  EXPECT_EQ(db.error("DROP VIEW v"), "view 'v' not found");
  EXPECT_TRUE(db.run("DROP VIEW IF EXISTS v").has_value());
}

// One name means one relation: a table may not take a view's name, by any
// road that names a table, and a view may not take a table's.
TEST(Views, TableNamesAndViewNamesExcludeEachOther) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INT PRIMARY KEY)");
  db.ok("CREATE TABLE u (id INT PRIMARY KEY)");
  db.ok("CREATE VIEW v AS SELECT id FROM t");
  struct Case {
    const char* sql;
    const char* error;
  };
  const Case cases[] = {
      {"CREATE TABLE v (x INT)", "table 'v' already exists"},
      {"CREATE TABLE V (x INT)", "table 'V' already exists"},
      {"ALTER TABLE u RENAME TO v", "table 'v' already exists"},
      {"CREATE VIEW t AS SELECT 1", "table 't' already exists"},
      {"CREATE MATERIALIZED VIEW v AS SELECT 1", "table 'v' already exists"},
  };
  for (const Case& c : cases) EXPECT_EQ(db.error(c.sql), c.error) << c.sql;
  auto skipped = db.run("CREATE TABLE IF NOT EXISTS v (x INT)");
  ASSERT_TRUE(skipped.has_value());
  EXPECT_TRUE(skipped->is_empty());
  EXPECT_EQ(db.schema().table("v"), nullptr);
  EXPECT_FALSE(db.tree_exists("v"));
  EXPECT_NE(db.schema().table("u"), nullptr);
  // Once the view is gone its name is free.
  db.ok("DROP VIEW v");
  db.ok("CREATE TABLE v (x INT)");
}

}  // namespace
}  // namespace dz::sql::ddl::testing
