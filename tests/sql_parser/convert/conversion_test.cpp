// Accepted forms land in their fixed records: expressions, queries, DML with
// target aliases and DDL, compared by their debug renderings.
#include <gtest/gtest.h>

#include <string>

#include "sql/parser/convert/parse_sql.hpp"
#include "sql/parser/debug_render.hpp"
#include "sql/types/conversion_hooks.hpp"

namespace dz::sql {
namespace {

std::string render(std::string_view sql, bool lenient = false) {
  auto r = parse_sql(sql, lenient);
  return r ? debug_string(*r) : "error: " + r.error().display();
}

// The rendering of the first select item's expression of `SELECT <text>`.
std::string render_expr(const std::string& text) {
  auto r = parse_sql("SELECT " + text, true);
  if (!r) return "error: " + r.error().display();
  const auto& body = std::get<SelectQuery>(r->v).body;
  const SelectStmt& s = *std::get<Box<SelectStmt>>(body.v);
  return debug_string(**s.columns.at(0).expr);
}

struct Case {
  const char* sql;
  const char* rendering;
};

TEST(Conversion, Expressions) {
  const Case cases[] = {
      {"\"MyCol\"", "Column(\"mycol\")"},
      {"Schema.T.C", "QualifiedColumn { table: \"schema.t\", column: \"c\" }"},
      {"a <=> b", "BinaryOp { left: Column(\"a\"), op: VectorCosine, right: Column(\"b\") }"},
      {"a <#> b", "BinaryOp { left: Column(\"a\"), op: VectorInner, right: Column(\"b\") }"},
      {"x @@_tz '$.a'", "BinaryOp { left: Column(\"x\"), op: JsonPathMatchTz, right: Literal(Text(\"$.a\")) }"},
      {"x = ANY (ARRAY[1, 2])", "Quantified { left: Column(\"x\"), op: Eq, quantifier: Any, right: Array(ArrayLiteral([Literal(Integer(1)), Literal(Integer(2))])) }"},
      {"-5", "UnaryOp { op: Neg, expr: Literal(Integer(5)) }"},
      {"-(9223372036854775808)", "UnaryOp { op: Neg, expr: Literal(Real(9.223372036854776e18)) }"},
      {"9223372036854775807", "Literal(Integer(9223372036854775807))"},
      {"1.5e1", "Literal(Real(15.0))"},
      {"POSITION('b' IN 'abc')", "Function { name: \"INSTR\", args: [Literal(Text(\"abc\")), Literal(Text(\"b\"))], distinct: false, filter: None }"},
      {"SUBSTRING(s FROM 2 FOR 3)", "Function { name: \"SUBSTR\", args: [Column(\"s\"), Literal(Integer(2)), Literal(Integer(3))], distinct: false, filter: None }"},
      {"SUBSTRING(s FOR 2)", "Function { name: \"SUBSTR\", args: [Column(\"s\"), Literal(Integer(1)), Literal(Integer(2))], distinct: false, filter: None }"},
      {"TRIM(LEADING 'x' FROM s)", "Function { name: \"LTRIM\", args: [Column(\"s\"), Literal(Text(\"x\"))], distinct: false, filter: None }"},
      {"TRIM(s, 'x', 'y')", "Function { name: \"TRIM\", args: [Column(\"s\"), Literal(Text(\"x\"))], distinct: false, filter: None }"},
      {"EXTRACT(MICROSECOND FROM t)", "Function { name: \"EXTRACT\", args: [Literal(Text(\"microseconds\")), Column(\"t\")], distinct: false, filter: None }"},
      {"a NOT ILIKE 'x%' ESCAPE '!'", "Like { expr: Column(\"a\"), pattern: Literal(Text(\"x%\")), escape: Some(Literal(Text(\"!\"))), negated: true }"},
      {"count(*)", "CountStar"},
      {"count()", "CountStar"},
      {"count(*) FILTER (WHERE x > 0)", "Function { name: \"COUNT\", args: [], distinct: false, filter: Some(BinaryOp { left: Column(\"x\"), op: Gt, right: Literal(Integer(0)) }) }"},
      {"count(*) OVER ()", "WindowFunction { name: \"COUNT\", args: [], spec: WindowSpec { partition_by: [], order_by: [], frame: None } }"},
      {"count(DISTINCT x)", "Function { name: \"COUNT\", args: [Column(\"x\")], distinct: true, filter: None }"},
      {"nullif(a, b)", "Case { operand: None, conditions: [(BinaryOp { left: Column(\"a\"), op: Eq, right: Column(\"b\") }, Literal(Null))], else_result: Some(Column(\"a\")) }"},
      {"iif(c, a, b)", "Case { operand: None, conditions: [(Column(\"c\"), Column(\"a\"))], else_result: Some(Column(\"b\")) }"},
      {"NULL::MyTable", "TypedNullRecord(\"MyTable\")"},
      {"BOOLEAN 'true'", "Cast { expr: Literal(Text(\"true\")), data_type: Boolean }"},
      {"sum(x) OVER (PARTITION BY a ORDER BY b ROWS 2 PRECEDING)", "WindowFunction { name: \"SUM\", args: [Column(\"x\")], spec: WindowSpec { partition_by: [Column(\"a\")], order_by: [OrderByItem { expr: Column(\"b\"), output_name: None, output_ordinal: None, descending: false, nulls_first: None }], frame: Some(WindowFrame { units: Rows, start: Preceding(Literal(Integer(2))), end: Some(CurrentRow) }) } }"},
      {"a COLLATE \"NoCase\"", "Collate { expr: Column(\"a\"), collation: NoCase }"},
      {"$01", "Parameter(1)"},
      {"CAST(a AS VECTOR(384))", "Cast { expr: Column(\"a\"), data_type: Vector { dim: 384 } }"},
      {"CURRENT_TIMESTAMP", "Function { name: \"CURRENT_TIMESTAMP\", args: [], distinct: false, filter: None }"},
      {"ARRAY[1, a]", "ArrayLiteral([Literal(Integer(1)), Column(\"a\")])"},
      {"a IS NULL", "IsNull(Column(\"a\"))"},
      {"a ->> $2", "BinaryOp { left: Column(\"a\"), op: JsonGetText, right: Parameter(2) }"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_expr(c.sql), c.rendering) << c.sql;
  // ILIKE and LIKE give the same node.
  EXPECT_EQ(render_expr("a ILIKE b"), render_expr("a LIKE b"));
}

TEST(Conversion, Statements) {
  const Case cases[] = {
      {"SELECT -9223372036854775808",
       "Select(SelectQuery { ctes: [], recursive: false, body: Select(SelectStmt { columns: [Expr { expr: "
       "Literal(Integer(-9223372036854775808)), alias: None }], from: \"\", from_alias: None, from_subquery: None, "
       "from_args: None, from_json_table: None, joins: [], distinct: false, where_clause: None, order_by: [], "
       "limit: None, offset: None, group_by: [], having: None }) })"},
      {"UPDATE users u SET n = u.n + 1 WHERE u.id = 1",
       "Update(UpdateStmt { table: \"users\", assignments: [(\"n\", BinaryOp { left: Column(\"n\"), op: Add, right: "
       "Literal(Integer(1)) })], where_clause: Some(BinaryOp { left: Column(\"id\"), op: Eq, right: "
       "Literal(Integer(1)) }), returning: None })"},
      {"UPDATE t AS x SET x.a = x.b + 1 WHERE x.c = 2 RETURNING x.*",
       "Update(UpdateStmt { table: \"t\", assignments: [(\"x.a\", BinaryOp { left: Column(\"b\"), op: Add, right: "
       "Literal(Integer(1)) })], where_clause: Some(BinaryOp { left: Column(\"c\"), op: Eq, right: "
       "Literal(Integer(2)) }), returning: Some([AllColumns]) })"},
      {"DELETE FROM t x WHERE EXISTS (SELECT 1 FROM s x WHERE x.k = 1) RETURNING old.*, new.*",
       "Delete(DeleteStmt { table: \"t\", where_clause: Some(Exists { subquery: SelectStmt { columns: [Expr { expr: "
       "Literal(Integer(1)), alias: None }], from: \"s\", from_alias: Some(\"__vantrel_dml_scope_0\"), "
       "from_subquery: None, from_args: None, from_json_table: None, joins: [], distinct: false, where_clause: "
       "Some(BinaryOp { left: QualifiedColumn { table: \"__vantrel_dml_scope_0\", column: \"k\" }, op: Eq, right: "
       "Literal(Integer(1)) }), order_by: [], limit: None, offset: None, group_by: [], having: None }, negated: "
       "false }), returning: Some([AllFromOld, AllFromNew]) })"},
      {"INSERT INTO Sales.Orders AS o (Id, Amount) VALUES (1, 2) ON CONFLICT (Id) DO UPDATE SET amount = o.amount + "
       "excluded.amount RETURNING o.id",
       "Insert(InsertStmt { table: \"sales.orders\", columns: [\"id\", \"amount\"], source: "
       "Values([[Literal(Integer(1)), Literal(Integer(2))]]), on_conflict: Some(OnConflictClause { target: "
       "Some(Columns([\"id\"])), action: DoUpdate { assignments: [(\"amount\", BinaryOp { left: Column(\"amount\"), "
       "op: Add, right: QualifiedColumn { table: \"excluded\", column: \"amount\" } })], where_clause: None } }), "
       "returning: Some([Expr { expr: Column(\"id\"), alias: Some(\"o.id\") }]) })"},
      {"SELECT a AS k, b FROM t ORDER BY k, 2 DESC NULLS FIRST LIMIT 3",
       "Select(SelectQuery { ctes: [], recursive: false, body: Select(SelectStmt { columns: [Expr { expr: "
       "Column(\"a\"), alias: Some(\"k\") }, Expr { expr: Column(\"b\"), alias: None }], from: \"t\", from_alias: "
       "None, from_subquery: None, from_args: None, from_json_table: None, joins: [], distinct: false, "
       "where_clause: None, order_by: [OrderByItem { expr: Column(\"a\"), output_name: Some(\"k\"), "
       "output_ordinal: None, descending: false, nulls_first: None }, OrderByItem { expr: Literal(Integer(2)), "
       "output_name: None, output_ordinal: Some(1), descending: true, nulls_first: Some(true) }], limit: "
       "Some(Literal(Integer(3))), offset: None, group_by: [], having: None }) })"},
      {"BEGIN READ ONLY, READ WRITE", "Begin { access_mode: ReadWrite }"},
      {"ROLLBACK TO SAVEPOINT \"Sp1\"", "RollbackTo(\"sp1\")"},
      {"END", "Commit"},
      {"DROP MATERIALIZED VIEW IF EXISTS m CASCADE",
       "DropMaterializedView(DropMatviewStmt { name: \"m\", if_exists: true, cascade: true })"},
      {"TRUNCATE a, b RESTART IDENTITY", "Truncate(TruncateStmt { tables: [\"a\", \"b\"] })"},
      {"SET LOCAL TimeZone TO 'UTC'", "SetTimezone { zone: Named(\"UTC\"), local: true }"},
      {"EXPLAIN (ANALYZE off) SELECT 1", ""},
      {"ALTER TABLE t ENABLE TRIGGER MyTrig",
       "AlterTable(AlterTableStmt { table: \"t\", op: EnableTrigger { name: \"mytrig\" } })"},
      {"ALTER TABLE t DISABLE TRIGGER \"All\"", "AlterTable(AlterTableStmt { table: \"t\", op: DisableAllTriggers })"},
  };
  for (const Case& c : cases) {
    if (*c.rendering) {
      EXPECT_EQ(render(c.sql), c.rendering) << c.sql;
    }
  }
  auto explain = parse_sql("EXPLAIN (ANALYZE off) SELECT 1", false);
  ASSERT_TRUE(explain);
  EXPECT_FALSE(std::get<stmt::Explain>(explain->v).analyze);
}

TEST(Conversion, TargetReferencesInsideSubqueriesKeepPointingAtTheTarget) {
  // u.v is the row being updated; the subquery's own t must not capture it.
  auto r = render("UPDATE t u SET v = (SELECT max(u.v) FROM t WHERE t.k = u.k)");
  EXPECT_NE(r.find("args: [QualifiedColumn { table: \"t\", column: \"v\" }]"), std::string::npos) << r;
  EXPECT_NE(r.find("from: \"t\", from_alias: Some(\"__vantrel_dml_scope_0\")"), std::string::npos) << r;
  EXPECT_NE(r.find("left: QualifiedColumn { table: \"__vantrel_dml_scope_0\", column: \"k\" }, op: Eq, right: "
                   "QualifiedColumn { table: \"t\", column: \"k\" }"),
            std::string::npos)
      << r;
  EXPECT_EQ(render("INSERT INTO t AS a VALUES (1) ON CONFLICT (k) DO UPDATE SET v = a.v + 1 WHERE a.w > 0"),
            "Insert(InsertStmt { table: \"t\", columns: [], source: Values([[Literal(Integer(1))]]), on_conflict: "
            "Some(OnConflictClause { target: Some(Columns([\"k\"])), action: DoUpdate { assignments: [(\"v\", "
            "BinaryOp { left: Column(\"v\"), op: Add, right: Literal(Integer(1)) })], where_clause: Some(BinaryOp { "
            "left: Column(\"w\"), op: Gt, right: Literal(Integer(0)) }) } }), returning: None })");
  EXPECT_EQ(render("SELECT * FROM a JOIN (SELECT a.x) AS l ON true"), "error: column 'a.x' not found");
  EXPECT_EQ(render("SELECT * FROM a JOIN LATERAL (SELECT a.x) AS l ON true").rfind("Select(", 0), 0u);
  EXPECT_EQ(render("SELECT s.t.a, t.a FROM s.t").rfind("Select(", 0), 0u);
}

TEST(Conversion, OutputNamesFollowTheWrittenNames) {
  auto alias_of = [](std::string_view sql) -> std::string {
    auto r = parse_sql(sql, false);
    if (!r) return "error: " + r.error().display();
    const auto& s = *std::get<Box<SelectStmt>>(std::get<SelectQuery>(r->v).body.v);
    return s.columns.at(0).alias.value_or("(none)");
  };
  EXPECT_EQ(alias_of("SELECT T.a FROM t"), "T.a");
  EXPECT_EQ(alias_of("SELECT MyCol FROM t"), "MyCol");
  EXPECT_EQ(alias_of("SELECT U.id FROM users u"), "U.id");
  EXPECT_EQ(alias_of("SELECT mycol FROM t"), "(none)");
  EXPECT_EQ(alias_of("SELECT a + 1 FROM t"), "(none)");
  // ORDER BY resolves against written aliases only; the implicit name comes later.
  EXPECT_EQ(render("SELECT A FROM t ORDER BY a").find("output_name: Some"), std::string::npos);
}

TEST(Conversion, Definitions) {
  auto table = render(
      "CREATE TABLE t (Id INT, a INT PRIMARY KEY UNIQUE, b INTERVAL, c TEXT COLLATE NOCASE DEFAULT 'x', "
      "PRIMARY KEY (id), CONSTRAINT ck CHECK (a <> b), FOREIGN KEY (b) REFERENCES U (X) ON DELETE CASCADE "
      "DEFERRABLE INITIALLY DEFERRED)");
  EXPECT_NE(table.find("primary_key: [\"a\", \"id\"]"), std::string::npos) << table;
  EXPECT_NE(table.find("name: \"Id\", data_type: Integer, nullable: true, is_primary_key: false"), std::string::npos);
  EXPECT_NE(table.find("collation: IntervalLength"), std::string::npos);
  EXPECT_NE(table.find("default_sql: Some(\"'x'\")"), std::string::npos);
  EXPECT_NE(table.find("unique_indices: []"), std::string::npos);
  EXPECT_NE(table.find("foreign_table: \"u\", referred_columns: [\"x\"], on_delete: Cascade, on_update: NoAction, "
                       "deferrable: true, initially_deferred: true"),
            std::string::npos)
      << table;
  EXPECT_EQ(render("CREATE TABLE t (d INTERVAL COLLATE NOCASE)"),
            "error: unsupported: collations are not supported by type INTERVAL");
  EXPECT_EQ(render("CREATE TABLE t (a INT DEFAULT 1 GENERATED ALWAYS AS (2) STORED)"),
            "error: unsupported: DEFAULT and GENERATED cannot be combined");
  auto generated = render("CREATE TABLE t (a INT, b INT GENERATED ALWAYS AS (a * 2))");
  EXPECT_NE(generated.find("generated_sql: Some(\"a * 2\"), generated_kind: Some(Virtual)"), std::string::npos)
      << generated;

  auto index = render("CREATE UNIQUE INDEX i ON t ((a), Name DESC, lower(b) COLLATE BINARY, c COLLATE NOCASE) "
                      "WHERE a > 0");
  EXPECT_NE(index.find("columns: [\"a\", \"Name\", \"lower(b)\", \"c\"]"), std::string::npos) << index;
  EXPECT_NE(index.find("collations: [None, None, Some(Binary), Some(NoCase)]"), std::string::npos) << index;
  EXPECT_EQ(render("CREATE INDEX i ON t (lower(a) COLLATE NOCASE)"),
            "error: unsupported: expression index keys require BINARY collation");
  EXPECT_EQ(render("CREATE INDEX ON t (a)"), "error: parse error: index name required");
  auto ann = render("CREATE INDEX i ON t USING ann (v) WITH (metric = 'IP', filters = ' Tenant , ,kind ')");
  EXPECT_NE(ann.find("Ann"), std::string::npos) << ann;
  EXPECT_NE(ann.find("ann_filter_cols: [\"tenant\", \"kind\"]"), std::string::npos) << ann;
  EXPECT_EQ(render("CREATE INDEX i ON t USING ann (v) WITH (foo = 5)"),
            "error: parse error: ANN 'foo' value must be a string literal, got: 5");
  EXPECT_EQ(render("CREATE INDEX i ON t USING ann (v) WITH (metric = 'dot')"),
            "error: unsupported: ANN metric 'dot'; supported: l2, inner, cosine");
  EXPECT_EQ(render("CREATE INDEX i ON t USING gin (d) WITH (ops = 1)"),
            "error: parse error: GIN ops value must be a string literal, got: 1");
  EXPECT_EQ(render("CREATE INDEX i ON t USING fts (d) WITH (config = 'german')"),
            "error: unsupported: unknown text search configuration: german");
  EXPECT_NE(render("CREATE INDEX i ON t USING FTS (d) WITH (config = 'Simple')").find("config_id: 0"),
            std::string::npos);

  auto view = render("CREATE VIEW v (A, b) AS SELECT x, y FROM t");
  EXPECT_NE(view.find("column_aliases: [\"a\", \"b\"]"), std::string::npos) << view;
  EXPECT_EQ(render("CREATE VIEW v AS VALUES (1)"), "error: unsupported: unsupported set expression");

  auto trigger = render("CREATE TRIGGER tr BEFORE UPDATE OF Price, QTY ON t FOR EACH ROW WHEN (new.a > 0) BEGIN "
                        "UPDATE t SET a = 1; DELETE FROM u WHERE old.id = u.id; END");
  EXPECT_NE(trigger.find("events: [Update([\"price\", \"qty\"])]"), std::string::npos) << trigger;
  EXPECT_NE(trigger.find("body_sql: \"UPDATE t SET a = 1;DELETE FROM u WHERE old.id = u.id\""), std::string::npos)
      << trigger;
  EXPECT_NE(trigger.find("if_not_exists: false"), std::string::npos);
  EXPECT_EQ(render("CREATE TRIGGER tr BEFORE INSERT ON t BEGIN END"),
            "CreateTrigger(CreateTriggerStmt { name: \"tr\", timing: Before, events: [Insert], target: \"t\", "
            "granularity: ForEachRow, referencing: None, when_sql: None, when_expr: None, body_sql: \"\", body: [], "
            "if_not_exists: false })");
  EXPECT_EQ(render("CREATE TRIGGER tr AFTER INSERT OR TRUNCATE ON t BEGIN SELECT 1; END"),
            "error: unsupported: TRUNCATE triggers are not supported");
  EXPECT_EQ(render("CREATE TRIGGER tr INSTEAD OF INSERT ON v FOR EACH STATEMENT BEGIN SELECT 1; END"),
            "error: unsupported: INSTEAD OF triggers must be FOR EACH ROW");
}

}  // namespace
}  // namespace dz::sql

namespace dz::sql {
namespace {

// Literal parsers belong to the evaluator and the JSON layer; these stand-ins
// accept one text each so that the routing can be seen.
Result<Value, SqlError> fake_date(std::string_view t) {
  if (t == "2024-01-01") return Value::date(19723);
  return fail(SqlError::invalid_date_literal(std::string(t)));
}
Result<Value, SqlError> fake_json(std::string_view t) {
  if (t == "{\"a\":1}") return Value::null();
  return fail(SqlError::invalid_value("invalid JSON: " + std::string(t)));
}
Result<Value, SqlError> fake_jsonb(std::string_view t) {
  if (t == "{\"a\":1}") return Value::jsonb(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("J"), 1));
  return fail(SqlError::invalid_value("invalid JSON: " + std::string(t)));
}

TEST(Conversion, LiteralsGoThroughTheValueParsers) {
  ValueConversionHooks hooks;
  hooks.parse_date_literal = &fake_date;
  hooks.parse_json_literal = &fake_json;
  hooks.parse_jsonb_literal = &fake_jsonb;
  install_value_conversion_hooks(hooks);
  EXPECT_EQ(render_expr("DATE '2024-01-01'"), "Literal(Date(19723))");
  EXPECT_EQ(render_expr("DATE '2024-02-30'"), "error: invalid DATE literal: 2024-02-30");
  EXPECT_EQ(render_expr("'{\"a\":1}'::json"), "Literal(Json(\"{\\\"a\\\":1}\"))");
  EXPECT_EQ(render_expr("CAST('{bad' AS JSON)"), "error: invalid value: invalid JSON: {bad");
  EXPECT_EQ(render_expr("'{bad'::jsonb"), "error: invalid value: invalid JSON: {bad");
  EXPECT_EQ(render_expr("JSON '{\"a\":1}'"), "Cast { expr: Literal(Text(\"{\\\"a\\\":1}\")), data_type: Json }");
  EXPECT_EQ(render_expr("CAST(a AS JSONB)"), "Cast { expr: Column(\"a\"), data_type: Jsonb }");
  EXPECT_EQ(render_expr("'{\"a\":1}'::jsonb").rfind("Literal(Jsonb(", 0), 0u) << render_expr("'{\"a\":1}'::jsonb");
}

}  // namespace
}  // namespace dz::sql
