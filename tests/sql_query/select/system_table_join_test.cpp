// The catalog's system tables as FROM items of joins and as sources of
// correlated subqueries, on either side and in either role.
#include <gtest/gtest.h>

#include "select_fixture.hpp"
#include "sql/system/system_table.hpp"

namespace dz::sql::select_test {
namespace {

using Strings = std::vector<std::string>;

class SystemTableJoins : public ::testing::Test {
 protected:
  void SetUp() override {
    install_system_tables();
    db.create_table("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)", {{I(1), T("a")}});
    db.create_table("CREATE TABLE wanted (id INTEGER PRIMARY KEY, name TEXT)",
                    {{I(1), T("notes")}, {I(2), T("gone")}, {I(3), T("wanted")}});
    db.create_view("recent", "SELECT id FROM notes");
  }
  SelectFixture db;
};

TEST_F(SystemTableJoins, JoinWithStoredTablesOnEitherSide) {
  struct Case {
    const char* sql;
    Strings rows;
  };
  const Case cases[] = {
      {"SELECT w.name, t.table_type FROM wanted AS w JOIN information_schema.tables AS t ON t.table_name = w.name "
       "ORDER BY w.id",
       {"notes|BASE TABLE", "wanted|BASE TABLE"}},
      {"SELECT w.name, t.table_type FROM wanted AS w LEFT JOIN information_schema.tables AS t "
       "ON t.table_name = w.name ORDER BY w.id",
       {"notes|BASE TABLE", "gone|NULL", "wanted|BASE TABLE"}},
      {"SELECT t.table_name, w.id FROM information_schema.tables AS t LEFT JOIN wanted AS w ON w.name = t.table_name "
       "ORDER BY t.table_name",
       {"notes|1", "recent|NULL", "wanted|3"}},
      {"SELECT t.table_name, c.column_name FROM information_schema.tables AS t "
       "JOIN information_schema.columns AS c ON c.table_name = t.table_name WHERE t.table_type = 'BASE TABLE' "
       "ORDER BY t.table_name, c.ordinal_position",
       {"notes|id", "notes|body", "wanted|id", "wanted|name"}},
      {"SELECT count(*) FROM information_schema.tables, wanted", {"9"}},
  };
  for (const Case& c : cases) EXPECT_EQ(render(db.rows(c.sql)), c.rows) << c.sql;
}

TEST_F(SystemTableJoins, CorrelatedSubqueriesReadAndAreReadBySystemTables) {
  struct Case {
    const char* sql;
    Strings rows;
  };
  const Case cases[] = {
      {"SELECT name FROM wanted WHERE EXISTS (SELECT 1 FROM information_schema.tables AS t "
       "WHERE t.table_name = wanted.name) ORDER BY name",
       {"notes", "wanted"}},
      {"SELECT name, (SELECT count(*) FROM information_schema.columns AS c WHERE c.table_name = wanted.name) "
       "FROM wanted ORDER BY id",
       {"notes|2", "gone|0", "wanted|2"}},
      {"SELECT table_name FROM information_schema.tables AS t "
       "WHERE t.table_name NOT IN (SELECT name FROM wanted WHERE wanted.name = t.table_name)",
       {"recent"}},
      {"SELECT t.table_name, x.n FROM information_schema.tables AS t, "
       "LATERAL (SELECT count(*) AS n FROM information_schema.columns AS c WHERE c.table_name = t.table_name) AS x "
       "ORDER BY 1",
       {"notes|2", "recent|0", "wanted|2"}},
  };
  for (const Case& c : cases) EXPECT_EQ(render(db.rows(c.sql)), c.rows) << c.sql;
}

TEST_F(SystemTableJoins, StoredTablesAndViewsShadowSystemTablesAndUnknownNamesFail) {
  db.create_table("CREATE TABLE pg_matviews (id INTEGER PRIMARY KEY, matviewname TEXT)", {{I(7), T("mine")}});
  EXPECT_EQ(render(db.rows("SELECT m.matviewname, w.id FROM pg_matviews AS m JOIN wanted AS w ON w.id = 1")),
            (Strings{"mine|1"}));
  EXPECT_EQ(db.error("SELECT 1 FROM wanted JOIN information_schema.nothing AS n ON TRUE"),
            "table 'information_schema.nothing' not found");
}

}  // namespace
}  // namespace dz::sql::select_test
