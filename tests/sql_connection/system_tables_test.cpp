// The catalog tables through the connection: their columns, shadowing by
// user tables, the constraint and trigger listings of a fixed catalog, and
// the materialized-view statements they describe.
#include <sstream>

#include "connection_fixture.hpp"
#include "sql/eval/value_text.hpp"

namespace dz::sql::testing {
namespace {

class SystemTablesTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    c_ = open();
    ASSERT_NE(c_, nullptr);
  }
  void ok(std::string_view sql) { ASSERT_EQ(run(*c_, sql), "ok") << sql; }
  // Rows as "(a, b)(c, d)", or the error's text.
  std::string rows(std::string_view sql) {
    auto r = c_->query(sql, {});
    if (!r) return r.error().display();
    std::ostringstream out;
    for (const Row& row : r->rows) {
      out << "(";
      for (size_t i = 0; i < row.size(); ++i) out << (i ? ", " : "") << value_display(row[i]);
      out << ")";
    }
    return out.str();
  }
  std::string columns(std::string_view sql) {
    auto r = c_->query(sql, {});
    if (!r) return r.error().display();
    std::string out;
    for (const std::string& c : r->columns) out += (out.empty() ? "" : ",") + c;
    return out;
  }
  std::unique_ptr<Connection> c_;
};

TEST_F(SystemTablesTest, EmptyCatalogGivesTheColumnListsAndNoRows) {
  struct Case {
    const char* table;
    const char* columns;
  };
  const Case cases[] = {
      {"information_schema.tables", "table_catalog,table_schema,table_name,table_type"},
      {"information_schema.columns",
       "table_catalog,table_schema,table_name,column_name,ordinal_position,column_default,is_nullable,data_type"},
      {"information_schema.key_column_usage",
       "constraint_catalog,constraint_schema,constraint_name,table_catalog,table_schema,table_name,column_name,"
       "ordinal_position,referenced_table_name,referenced_column_name"},
      {"information_schema.table_constraints",
       "constraint_catalog,constraint_schema,constraint_name,table_catalog,table_schema,table_name,constraint_type"},
      {"information_schema.triggers",
       "trigger_catalog,trigger_schema,trigger_name,event_manipulation,event_object_catalog,event_object_schema,"
       "event_object_table,action_order,action_condition,action_statement,action_orientation,action_timing,"
       "action_reference_old_table,action_reference_new_table,action_reference_old_row,action_reference_new_row,"
       "created"},
      {"vantrel_triggers_status", "trigger_name,table_name,enabled"},
      {"pg_matviews", "schemaname,matviewname,matviewowner,tablespace,hasindexes,ispopulated,definition"},
  };
  for (const Case& k : cases) {
    const std::string sql = std::string("SELECT * FROM ") + k.table;
    EXPECT_EQ(columns(sql), k.columns) << k.table;
    EXPECT_EQ(rows(sql), "") << k.table;
  }
  EXPECT_EQ(columns("SELECT * FROM pg_timezone_names"), "name,utc_offset,is_dst");
  EXPECT_EQ(columns("SELECT * FROM pg_timezone_abbrevs"), "abbrev,utc_offset,is_dst");
  EXPECT_NE(rows("SELECT name FROM pg_timezone_names WHERE name = 'UTC'"), "");
  EXPECT_NE(rows("SELECT * FROM pg_timezone_abbrevs"), "");
}

TEST_F(SystemTablesTest, UserTablesShadowSystemTables) {
  EXPECT_EQ(run(*c_, "INSERT INTO pg_matviews VALUES (1)"), "table 'pg_matviews' not found");
  ok("CREATE TABLE pg_matviews (x INTEGER)");
  ok("INSERT INTO pg_matviews VALUES (7)");
  EXPECT_EQ(rows("SELECT * FROM pg_matviews"), "(7)");
  ok("DROP TABLE pg_matviews");
  EXPECT_EQ(columns("SELECT * FROM pg_matviews"),
            "schemaname,matviewname,matviewowner,tablespace,hasindexes,ispopulated,definition");

  const std::string utc = rows("SELECT name FROM pg_timezone_names WHERE name = 'UTC'");
  EXPECT_EQ(rows("SELECT name FROM timezone_names WHERE name = 'UTC'"), utc);
  ok("CREATE TABLE timezone_names (name TEXT)");
  EXPECT_EQ(rows("SELECT name FROM timezone_names"), "");
  EXPECT_EQ(rows("SELECT name FROM pg_timezone_names WHERE name = 'UTC'"), utc);
  ok("CREATE VIEW pg_timezone_abbrevs AS SELECT 1 AS one");
  EXPECT_EQ(rows("SELECT * FROM pg_timezone_abbrevs"), "(1)");
  EXPECT_EQ(columns("SELECT * FROM timezone_abbrevs"), "abbrev,utc_offset,is_dst");
}

TEST_F(SystemTablesTest, ConstraintCatalogOfAFixedSchema) {
  ok("CREATE TABLE t(id INTEGER PRIMARY KEY, x INTEGER CHECK (x > 0), v VECTOR(3), d INTEGER NOT NULL DEFAULT 42)");
  ok("CREATE TABLE \"Zeta\"(b INTEGER, a INTEGER, PRIMARY KEY (b, a))");
  ok("CREATE TABLE c(id INTEGER PRIMARY KEY, p INTEGER REFERENCES t(id), q INTEGER REFERENCES t(id), "
     "CONSTRAINT fk_named FOREIGN KEY (id) REFERENCES t(id), CHECK (q > 0))");
  ok("CREATE UNIQUE INDEX c_q ON c(q)");
  ok("CREATE VIEW tv AS SELECT id FROM t");

  EXPECT_EQ(rows("SELECT DISTINCT table_catalog, table_schema FROM information_schema.tables"), "(vantrel, public)");
  EXPECT_EQ(rows("SELECT table_name, table_type FROM information_schema.tables"),
            "(Zeta, BASE TABLE)(c, BASE TABLE)(t, BASE TABLE)(tv, VIEW)");
  EXPECT_EQ(rows("SELECT column_name, ordinal_position, column_default, is_nullable, data_type "
                 "FROM information_schema.columns WHERE table_name = 't'"),
            "(id, 1, NULL, NO, INTEGER)(x, 2, NULL, YES, INTEGER)(v, 3, NULL, YES, VECTOR)(d, 4, 42, NO, INTEGER)");
  EXPECT_EQ(rows("SELECT table_name, constraint_name, constraint_type FROM information_schema.table_constraints"),
            "(Zeta, Zeta_pkey, PRIMARY KEY)"
            "(c, c_pkey, PRIMARY KEY)(c, c_fkey, FOREIGN KEY)(c, c_fkey1, FOREIGN KEY)(c, fk_named, FOREIGN KEY)"
            "(c, c_check, CHECK)(c, c_q, UNIQUE)"
            "(t, t_pkey, PRIMARY KEY)(t, t_x_check, CHECK)");
  EXPECT_EQ(rows("SELECT constraint_name, table_name, column_name, ordinal_position, referenced_table_name, "
                 "referenced_column_name FROM information_schema.key_column_usage"),
            "(Zeta_pkey, Zeta, b, 1, NULL, NULL)(Zeta_pkey, Zeta, a, 2, NULL, NULL)"
            "(c_pkey, c, id, 1, NULL, NULL)(c_fkey, c, p, 1, t, id)(c_fkey1, c, q, 1, t, id)"
            "(fk_named, c, id, 1, t, id)(t_pkey, t, id, 1, NULL, NULL)");
  EXPECT_EQ(rows("SELECT count(*) FROM information_schema.key_column_usage WHERE constraint_catalog = 'vantrel' "
                 "AND constraint_schema = 'public' AND table_catalog = 'vantrel' AND table_schema = 'public'"),
            "(7)");
}

TEST_F(SystemTablesTest, TriggerListingsNumberEachEventGroup) {
  ok("CREATE TABLE t(id INTEGER PRIMARY KEY, x INTEGER)");
  ok("CREATE TABLE log(n INTEGER)");
  ok("CREATE TRIGGER tr_b BEFORE INSERT OR UPDATE OR DELETE ON t FOR EACH ROW BEGIN INSERT INTO log VALUES (1); END");
  ok("CREATE TRIGGER tr_a BEFORE INSERT ON t FOR EACH ROW BEGIN INSERT INTO log VALUES (2); END");
  ok("CREATE TRIGGER tr_c AFTER INSERT ON t FOR EACH ROW BEGIN INSERT INTO log VALUES (3); END");
  ok("CREATE TRIGGER tr_s BEFORE INSERT ON t FOR EACH STATEMENT BEGIN INSERT INTO log VALUES (4); END");
  ok("ALTER TABLE t DISABLE TRIGGER tr_s");
  EXPECT_EQ(rows("SELECT trigger_name, event_manipulation, action_order, action_orientation, action_timing "
                 "FROM information_schema.triggers"),
            "(tr_a, INSERT, 1, ROW, BEFORE)(tr_b, INSERT, 2, ROW, BEFORE)(tr_b, UPDATE, 1, ROW, BEFORE)"
            "(tr_b, DELETE, 1, ROW, BEFORE)(tr_c, INSERT, 1, ROW, AFTER)(tr_s, INSERT, 1, STATEMENT, BEFORE)");
  EXPECT_EQ(rows("SELECT count(*) FROM information_schema.triggers WHERE action_condition IS NULL AND "
                 "action_reference_old_row IS NULL AND action_reference_new_row IS NULL AND "
                 "event_object_table = 't' AND created > '2020-01-01 00:00:00'"),
            "(6)");
  EXPECT_EQ(rows("SELECT trigger_name, table_name, enabled FROM vantrel_triggers_status"),
            "(tr_a, t, TRUE)(tr_b, t, TRUE)(tr_c, t, TRUE)(tr_s, t, FALSE)");
}

TEST_F(SystemTablesTest, MaterializedViewsThroughTheConnection) {
  ok("CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER)");
  ok("INSERT INTO t VALUES (1, 10), (2, 20), (3, 30)");
  ok("CREATE MATERIALIZED VIEW mv AS SELECT id, a * 2 AS b FROM t WHERE a > 10 WITH NO DATA");
  EXPECT_EQ(rows("SELECT matviewname, hasindexes, ispopulated, definition FROM pg_matviews"),
            "(mv, FALSE, FALSE, SELECT id, a * 2 AS b FROM t WHERE a > 10)");
  EXPECT_EQ(rows("SELECT * FROM mv"), "");
  EXPECT_EQ(rows("SELECT table_name, table_type FROM information_schema.tables"),
            "(mv, MATERIALIZED VIEW)(t, BASE TABLE)");
  EXPECT_NE(run(*c_, "INSERT INTO mv VALUES (9, 9)"), "ok");

  ok("REFRESH MATERIALIZED VIEW mv");
  EXPECT_EQ(rows("SELECT * FROM mv ORDER BY id"), "(2, 40)(3, 60)");
  ok("CREATE UNIQUE INDEX mv_id ON mv(id)");
  EXPECT_EQ(rows("SELECT hasindexes, ispopulated FROM pg_matviews"), "(TRUE, TRUE)");
  ok("INSERT INTO t VALUES (4, 40)");
  ok("REFRESH MATERIALIZED VIEW mv");
  EXPECT_EQ(rows("SELECT b FROM mv ORDER BY b"), "(40)(60)(80)");

  // Inside a transaction the view is refreshed from what the transaction sees.
  ok("BEGIN");
  ok("REFRESH MATERIALIZED VIEW mv");
  ok("COMMIT");
  ok("BEGIN");
  ok("INSERT INTO t VALUES (5, 50)");
  ok("REFRESH MATERIALIZED VIEW mv");
  EXPECT_EQ(rows("SELECT b FROM mv ORDER BY b"), "(40)(60)(80)(100)");
  ok("ROLLBACK");
  EXPECT_EQ(rows("SELECT b FROM mv ORDER BY b"), "(40)(60)(80)");

  EXPECT_EQ(run(*c_, "DROP TABLE mv"), "invalid value: 'mv' is not a table; use the MATERIALIZED VIEW statements");
  ok("CREATE MATERIALIZED VIEW IF NOT EXISTS mv AS SELECT 1");
  ok("DROP MATERIALIZED VIEW mv");
  EXPECT_EQ(rows("SELECT * FROM pg_matviews"), "");
  EXPECT_EQ(run(*c_, "SELECT * FROM mv"), "table 'mv' not found");
  EXPECT_EQ(run(*c_, "REFRESH MATERIALIZED VIEW mv"), "table 'mv' not found");
  ok("DROP MATERIALIZED VIEW IF EXISTS mv");
}

}  // namespace
}  // namespace dz::sql::testing
