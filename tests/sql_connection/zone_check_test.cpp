// SET TIME ZONE and persisted definitions that evaluate JSON paths under the
// session zone. CREATE INDEX and CREATE TABLE refuse such definitions, so the
// catalog records are written directly, as an older catalog could hold them.
#include "connection_fixture.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/schema/write_txn_catalog.hpp"

namespace dz::sql::testing {
namespace {

class ZoneCheckTest : public ConnectionTest {
 protected:
  // Replaces the stored definition of `table` by `edit`'s change of it.
  template <class Edit>
  void rewrite_definition(std::string_view table, Edit&& edit) {
    auto c = open();
    std::optional<TableSchema> def = c->table_schema(table);
    ASSERT_TRUE(def.has_value());
    edit(*def);
    auto began = db_->begin_write();
    ASSERT_TRUE(began);
    txn::WriteTxn txn = std::move(*began);
    WriteTxnCatalog catalog(txn, db_->manager().id());
    auto stored = Schema::store_table(catalog, *def);
    ASSERT_TRUE(stored) << stored.error().display();
    ASSERT_TRUE(std::move(txn).commit());
  }
  // The first select item of a SELECT over t, as a stored expression.
  static Box<Expr> parse_expr(std::string_view text) {
    auto parsed = parse_sql("SELECT " + std::string(text) + " FROM t", false);
    EXPECT_TRUE(parsed) << text;
    const SelectQuery& q = std::get<SelectQuery>(parsed->v);
    return Box<Expr>(**std::get<Box<SelectStmt>>(q.body.v)->columns.at(0).expr);
  }
};

constexpr const char* kIndexRefusal =
    "unsupported: cannot change the session time zone while expression key of index \"i\" on table \"t\" uses "
    "session-dependent JSON path evaluation; rewrite or drop/recreate that definition first";

TEST_F(ZoneCheckTest, PersistedDefinitionsRefuseAZoneChange) {
  struct Case {
    const char* what;
    const char* tz_text;  // the session-dependent expression written into the record
    int where;            // 0: index key, 1: partial-index predicate, 2: generated column
    const char* refusal;  // none: accepted
  };
  const Case cases[] = {
      {"function key", "jsonb_path_exists_tz(doc, '$.a')", 0, kIndexRefusal},
      {"upper-case name", "JSONB_PATH_QUERY_FIRST_TZ(doc, '$.a')", 0, kIndexRefusal},
      {"operator predicate", "doc @@ '$.a == 1'", 1, nullptr},
      {"generated column", "jsonb_path_match_tz(doc, '$.a == 1')", 2,
       "unsupported: cannot change the session time zone while generated column \"t.g\" uses session-dependent JSON "
       "path evaluation; rewrite or drop/recreate that definition first"},
      {"zone-free path", "jsonb_path_exists(doc, '$.a')", 0, nullptr},
      {"path not a constant", "jsonb_path_exists(doc, '$' || '.a')", 0, kIndexRefusal},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TearDown();
    SetUp();
    auto setup = open();
    ASSERT_EQ(run(*setup, "CREATE TABLE t (id INTEGER PRIMARY KEY, doc JSONB, g BOOLEAN)"), "ok");
    ASSERT_EQ(run(*setup, "CREATE INDEX i ON t (id) WHERE id > 0"), "ok");
    rewrite_definition("t", [&](TableSchema& t) {
      IndexDef& index = t.indexes.back();
      if (k.where == 0) {
        index.predicate_expr.reset();
        index.predicate_sql.reset();
        index.keys = {ExpressionKey{parse_expr(k.tz_text), k.tz_text}};
      } else if (k.where == 1) {
        index.predicate_expr = parse_expr(k.tz_text);
        index.predicate_sql = k.tz_text;
      } else {
        t.columns[2].generated_expr = parse_expr(k.tz_text);
        t.columns[2].generated_sql = k.tz_text;
        t.columns[2].generated_kind = GeneratedKind::Virtual;
      }
    });
    auto c = open();
    ASSERT_EQ(run(*c, "SELECT count(*) FROM t"), "ok");
    EXPECT_EQ(run(*c, "SET TIME ZONE 'Asia/Tokyo'"), k.refusal ? k.refusal : "ok");
    EXPECT_EQ(c->session_zone().name, k.refusal ? "UTC" : "Asia/Tokyo");
    // Setting the zone in force is always accepted and changes nothing.
    EXPECT_EQ(run(*c, std::string("SET TIME ZONE '") + c->session_zone().name + "'"), "ok");
  }
}

TEST_F(ZoneCheckTest, ViewsAndChecksRefuseNothing) {
  auto c = open();
  ASSERT_EQ(run(*c, "CREATE TABLE t (id INTEGER PRIMARY KEY, doc JSONB)"), "ok");
  ASSERT_EQ(run(*c, "CREATE VIEW v AS SELECT jsonb_path_exists_tz(doc, '$.a') AS e FROM t"), "ok");
  rewrite_definition("t", [&](TableSchema& t) {
    t.check_constraints.push_back(TableCheckConstraint{std::nullopt, parse_expr("jsonb_path_exists_tz(doc, '$.a')"),
                                                       "jsonb_path_exists_tz(doc, '$.a')"});
  });
  auto fresh = open();
  ASSERT_EQ(run(*fresh, "SELECT count(*) FROM t"), "ok");
  EXPECT_EQ(run(*fresh, "SET TIME ZONE 'Asia/Tokyo'"), "ok");
  EXPECT_EQ(fresh->session_zone().name, "Asia/Tokyo");
}

}  // namespace
}  // namespace dz::sql::testing
