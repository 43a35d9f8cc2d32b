// A catalog written before volatile calls were refused in stored
// expressions: until the expression is gone only the statements that can
// remove it (and COMMIT, ROLLBACK, SET TIME ZONE) run.
#include "connection_fixture.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/schema/column_layout.hpp"
#include "sql/schema/write_txn_catalog.hpp"

namespace dz::sql::testing {
namespace {

class LegacyRecoveryTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    {
      auto c = open();
      ASSERT_EQ(run(*c, "CREATE TABLE ok (id INTEGER PRIMARY KEY)"), "ok");
    }
    // g(id INTEGER PRIMARY KEY, c TIMESTAMP GENERATED ALWAYS AS (now()) STORED),
    // written straight into the catalog as an old version left it.
    TableSchema t;
    t.name = "g";
    ColumnDef id;
    id.name = "id";
    id.data_type = ValueKind::Integer;
    ColumnDef c;
    c.name = "c";
    c.data_type = ValueKind::Timestamp;
    c.position = 1;
    auto e = parse_expression_sql("now()");
    ASSERT_TRUE(e) << e.error().display();
    c.generated_expr = Box<Expr>(std::move(*e));
    c.generated_sql = "now()";
    c.generated_kind = GeneratedKind::Stored;
    t.columns = {id, c};
    t.primary_key = {0};
    auto laid = build_column_layout(std::move(t));
    ASSERT_TRUE(laid) << laid.error().display();
    auto w = db_->begin_write();
    ASSERT_TRUE(w);
    WriteTxnCatalog catalog(*w, db_->manager().id());
    ASSERT_TRUE(Schema::store_table(catalog, *laid));
    ASSERT_TRUE(w->create_table("g"));
    ASSERT_TRUE(std::move(*w).commit());
  }
};

TEST_F(LegacyRecoveryTest, OnlyRemovingStatementsRunUntilTheExpressionIsGone) {
  auto c = open();
  ASSERT_TRUE(c->schema().legacy_volatile_note);
  // The catalog names the call as its parse spells it.
  EXPECT_EQ(c->schema().legacy_volatile_note->rfind("generated column \"g.c\" calls volatile function ", 0), 0u);
  const std::string refusal = "unsupported: legacy catalog recovery required: " + *c->schema().legacy_volatile_note +
                              "; only DROP INDEX, DROP TABLE, or ALTER TABLE DROP COLUMN is allowed until every "
                              "volatile persisted expression is removed";
  for (const char* sql : {"INSERT INTO ok VALUES (1)", "SELECT * FROM ok", "BEGIN", "SAVEPOINT s",
                          "EXPLAIN DROP TABLE g", "ALTER TABLE g ADD COLUMN x INTEGER", "SET TIME ZONE 'Asia/Tokyo'"}) {
    EXPECT_EQ(run(*c, sql), refusal) << sql;
  }
  EXPECT_EQ(run(*c, "SET TIME ZONE 'UTC'"), "ok");  // no change: accepted
  EXPECT_EQ(run(*c, "COMMIT"), "no active transaction");
  auto batch = c->execute_recovery("INSERT INTO ok VALUES (1)", {});
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().display(), refusal);
  EXPECT_EQ(run(*c, "DROP TABLE g"), "ok");
  EXPECT_EQ(run(*c, "INSERT INTO ok VALUES (1)"), "ok");
  EXPECT_EQ(run(*c, "SET TIME ZONE 'Asia/Tokyo'"), "ok");
}

}  // namespace
}  // namespace dz::sql::testing
