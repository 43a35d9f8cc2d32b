// The text entry points: script splitting, the WITH NO DATA pre-pass, the
// REFRESH MATERIALIZED VIEW and REINDEX recognisers, the nesting budget and
// stored expression texts.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "sql/parser/convert/parse_sql.hpp"
#include "sql/parser/convert/text_scan.hpp"
#include "sql/parser/debug_render.hpp"
#include "sql/parser/parser.hpp"

namespace dz::sql {
namespace {

std::string render(std::string_view sql, bool lenient = false) {
  auto r = parse_sql(sql, lenient);
  return r ? debug_string(*r) : "error: " + r.error().display();
}

std::string render_script(std::string_view sql) {
  auto r = parse_sql_script(sql, false);
  if (!r) return "error: " + r.error().display();
  std::string out;
  for (const Statement& s : *r) {
    if (!out.empty()) out += " | ";
    out += debug_string(s);
  }
  return out;
}

size_t script_size(std::string_view sql) {
  auto r = parse_sql_script(sql, false);
  EXPECT_TRUE(r) << sql << ": " << r.error().display();
  return r ? r->size() : 0;
}

TEST(Script, SplitsOnlyOutsideQuotesAndComments) {
  EXPECT_EQ(script_size("SELECT 1;; SELECT 2"), 2u);
  EXPECT_EQ(script_size("SELECT ';'; SELECT \"a;b\" FROM t; SELECT 1 -- ;\n; SELECT /* ; */ 1"), 4u);
  // A backslash escapes nothing for the scanners: the quote after it closes.
  EXPECT_EQ(script_size("SELECT 'a\\'; SELECT 1"), 2u);
  EXPECT_EQ(render_script(" ;; "), "error: parse error: empty SQL");
  EXPECT_EQ(render_script("-- only a comment"), "error: parse error: empty SQL");
  // The first failure ends the script and nothing of it survives.
  EXPECT_EQ(render_script("SELECT 1; SELECT t.* FROM t"), "error: unsupported: qualified wildcard (table.*)");
}

TEST(Script, SplitterMatchesTheDocumentedScans) {
  using conv::split_statements;
  auto pieces = [](std::string_view text) {
    std::string out;
    for (auto [b, e] : split_statements(text)) out += "[" + std::string(text.substr(b, e - b)) + "]";
    return out;
  };
  EXPECT_EQ(pieces("a; b;\t;c"), "[a][ b][c]");
  EXPECT_EQ(pieces("x $$;$$; y $q$;$q$;"), "[x $$;$$][ y $q$;$q$]");
  EXPECT_EQ(pieces("a $x$ ; b"), "[a $x$ ][ b]");  // unterminated dollar quote: scan resumes after the tag
  EXPECT_EQ(pieces("a /* ; b"), "[a /* ; b]");
  EXPECT_EQ(pieces("BEGIN x; y END"), "[BEGIN x][ y END]");
}

TEST(Prepass, WithNoDataIsCutFromMaterializedViewsOnly) {
  auto pre = conv::preprocess_sql_text("CREATE MATERIALIZED VIEW m AS SELECT 1 with  NO\tdata ; SELECT 2 WITH NO DATA");
  EXPECT_EQ(pre.text, "CREATE MATERIALIZED VIEW m AS SELECT 1; SELECT 2 WITH NO DATA");
  EXPECT_EQ(pre.no_data_flags, std::vector<bool>{true});
  pre = conv::preprocess_sql_text("/* c */ create or replace temp materialized view m as select 'with no data'");
  EXPECT_EQ(pre.no_data_flags, std::vector<bool>{false});
  EXPECT_TRUE(conv::is_create_matview_text("-- x\nCREATE TEMPORARY MATERIALIZED VIEW v"));
  EXPECT_FALSE(conv::is_create_matview_text("CREATE OR MATERIALIZED VIEW v"));
  EXPECT_FALSE(conv::is_create_matview_text("/* open CREATE MATERIALIZED VIEW v"));
}

TEST(Prepass, MaterializedViewWithData) {
  auto no_data = parse_sql("CREATE MATERIALIZED VIEW m AS SELECT 1 with  NO data", false);
  ASSERT_TRUE(no_data) << no_data.error().display();
  EXPECT_FALSE(std::get<Box<CreateMatviewStmt>>(no_data->v)->with_data);
  auto literal = parse_sql("CREATE MATERIALIZED VIEW m AS SELECT 'with no data'", false);
  ASSERT_TRUE(literal) << literal.error().display();
  EXPECT_TRUE(std::get<Box<CreateMatviewStmt>>(literal->v)->with_data);
  EXPECT_EQ(std::get<Box<CreateMatviewStmt>>(literal->v)->select_sql, "SELECT 'with no data'");
  auto script = parse_sql_script("CREATE MATERIALIZED VIEW a AS SELECT 1 WITH NO DATA; SELECT 2;"
                                 "CREATE MATERIALIZED VIEW b AS SELECT 3",
                                 false);
  ASSERT_TRUE(script) << script.error().display();
  ASSERT_EQ(script->size(), 3u);
  EXPECT_FALSE(std::get<Box<CreateMatviewStmt>>((*script)[0].v)->with_data);
  EXPECT_TRUE(std::get<Box<CreateMatviewStmt>>((*script)[2].v)->with_data);
}

TEST(Preparse, RefreshAndReindex) {
  struct {
    const char* sql;
    const char* rendering;
  } cases[] = {
      {"REFRESH MATERIALIZED VIEW CONCURRENTLY \"MyView\";;",
       "RefreshMaterializedView(RefreshMatviewStmt { name: \"myview\", concurrently: true })"},
      {"refresh materialized view a b", "RefreshMaterializedView(RefreshMatviewStmt { name: \"a\", concurrently: false })"},
      {"REFRESH MATERIALIZED VIEW concurrently",
       "RefreshMaterializedView(RefreshMatviewStmt { name: \"concurrently\", concurrently: false })"},
      {"REFRESH MATERIALIZED VIEW ", "error: parse error: REFRESH MATERIALIZED VIEW requires a name"},
      {"REFRESH MATERIALIZED VIEW CONCURRENTLY \";\"", "error: parse error: REFRESH MATERIALIZED VIEW requires a name"},
      {"REINDEX", "Reindex(All)"},
      {"reindex database;", "Reindex(All)"},
      {"REINDEX t", "Reindex(TableOrIndex(\"t\"))"},
      {"REINDEX TABLE s.T", "Reindex(Table(\"s.T\"))"},
      {"REINDEX INDEX i", "Reindex(Index(\"i\"))"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.sql), c.rendering) << c.sql;
  // A statement after the recognised one is not dropped silently.
  EXPECT_EQ(render("REFRESH MATERIALIZED VIEW m; DROP TABLE t"), "error: unsupported: multiple statements");
  EXPECT_EQ(render_script("REFRESH MATERIALIZED VIEW m; REINDEX"),
            "RefreshMaterializedView(RefreshMatviewStmt { name: \"m\", concurrently: false }) | Reindex(All)");
  const std::string usage = "error: unsupported: REINDEX [DATABASE] or REINDEX [TABLE | INDEX] name";
  for (const char* sql : {"REINDEX TABLE", "REINDEX DATABASE d", "REINDEX SCHEMA s", "REINDEX CONCURRENTLY t",
                          "REINDEX TABLE CONCURRENTLY t", "REINDEX (VERBOSE) t", "REINDEX SYSTEM"})
    EXPECT_EQ(render(sql), usage) << sql;
  EXPECT_EQ(render("REINDEX t u").rfind("error: parse error: sql parser error: ", 0), 0u) << render("REINDEX t u");
  // Not the word REINDEX: goes to the parser, which knows no such statement.
  EXPECT_EQ(render("REINDEXES").rfind("error: parse error: sql parser error: ", 0), 0u);
  EXPECT_EQ(render("REINDEX_x").rfind("error: parse error: sql parser error: ", 0), 0u);
}

TEST(Parse, NestingBudget) {
  std::string deep = "SELECT " + std::string(4000, '(') + "1" + std::string(4000, ')');
  EXPECT_EQ(render(deep), "error: parse error: sql parser error: recursion limit exceeded");
  std::string shallow = "SELECT " + std::string(20, '(') + "1" + std::string(20, ')');
  EXPECT_EQ(render(shallow).rfind("Select(", 0), 0u);
}

TEST(Parse, StoredExpressionTextMustEndWithTheExpression) {
  auto ok = parse_expression_sql("a > 0");
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(debug_string(*ok), "BinaryOp { left: Column(\"a\"), op: Gt, right: Literal(Integer(0)) }");
  auto junk = parse_expression_sql("a > 0 junk");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().display().rfind("parse error: sql parser error: ", 0), 0u) << junk.error().display();
}

TEST(Parse, LenientAcceptsUnresolvedQualifiers) {
  EXPECT_EQ(render("CREATE VIEW v AS SELECT x.a FROM t"), "error: column 'x.a' not found");
  auto strict_body = parse_sql("SELECT x.a FROM t", false);
  EXPECT_FALSE(strict_body);
  auto lenient_view = parse_sql("CREATE VIEW v AS SELECT x.a FROM t", true);
  ASSERT_TRUE(lenient_view) << lenient_view.error().display();
  const auto& view = std::get<CreateViewStmt>(lenient_view->v);
  EXPECT_TRUE(parse_sql(view.sql, true));
  EXPECT_FALSE(parse_sql(view.sql, false));
}

}  // namespace
}  // namespace dz::sql

namespace dz::sql {
namespace {

// Operator chains nest to the left as deep as the text is long; every walk
// over them must hold without exhausting the stack.
TEST(Parse, LongOperatorChainsConvertAndWalk) {
  auto chain = [](const char* term, const char* op) {
    std::string out = term;
    for (int i = 1; i < 50000; ++i) (out += op) += term;
    return out;
  };
  const std::string statements[] = {
      "SELECT " + chain("T.a", " + ") + " FROM t",
      "UPDATE t u SET a = 1 WHERE " + chain("u.a = 1", " OR ") + " RETURNING u.a",
      "CREATE TABLE t (a INT GENERATED ALWAYS AS (" + chain("a", " * ") + "), b INT CHECK (" + chain("b", " - ") +
          " > 0))",
      "CREATE INDEX i ON t ((" + chain("a", " || ") + ")) WHERE " + chain("a > 0", " AND "),
      "SELECT count(*) FILTER (WHERE " + chain("x", " + ") + " > 0) FROM t",
      chain("SELECT a FROM t WHERE t.a > 0", " UNION "),
      "INSERT INTO t AS x " + chain("SELECT s.a FROM s", " EXCEPT "),
      "CREATE MATERIALIZED VIEW m AS " + chain("SELECT T.a FROM t", " UNION ALL "),
  };
  for (const std::string& sql : statements) {
    auto r = parse_sql(sql, false);
    EXPECT_TRUE(r) << sql.substr(0, 60) << ": " << r.error().display();
  }
  auto bad = parse_sql("SELECT " + chain("a", " + ") + " ~ 1", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "unsupported: binary op: ~");
}

}  // namespace
}  // namespace dz::sql

namespace dz::sql {
namespace {

// The splitter and the tokeniser agree on where statements end: random
// scripts whose strings, quoted names, dollar quotes and comments hold ';'
// split into exactly the statements the parser reads from the whole text.
TEST(Script, SplitterAgreesWithTheTokeniser) {
  std::mt19937_64 rng(7);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const char* const pieces[] = {"'a;b'", "'it''s;'", "\"x;y\"", "$$a;b$$", "$t$ ; $x$ $t$", "'--;'",
                                "'/*;'", "\"a\"\"b;\"", "1", "a"};
  const char* const gaps[] = {" ", "\n", " -- note; here\n", " /* ; */ ", "\t"};
  for (int round = 0; round < 2000; ++round) {
    std::string script;
    size_t statements = 1 + pick(4);
    for (size_t s = 0; s < statements; ++s) {
      script += "SELECT ";
      size_t items = 1 + pick(3);
      for (size_t i = 0; i < items; ++i) {
        if (i) script += ",";
        script += gaps[pick(std::size(gaps))];
        script += pieces[pick(std::size(pieces))];
      }
      script += gaps[pick(std::size(gaps))];
      script += pick(3) == 0 ? ";;" : ";";
    }
    auto whole = parser::parse_statements(script, parser::Dialect::Vantrel);
    ASSERT_TRUE(whole) << script << "\n  " << whole.error().display();
    auto segments = conv::split_statements(script);
    ASSERT_EQ(segments.size(), whole->statements.size()) << script;
    for (size_t i = 0; i < segments.size(); ++i) {
      auto [b, e] = segments[i];
      auto one = parser::parse_statements(std::string_view(script).substr(b, e - b), parser::Dialect::Vantrel);
      ASSERT_TRUE(one) << script;
      ASSERT_EQ(one->statements.size(), 1u) << script;
      EXPECT_TRUE(parser::same_tree(one->statements[0], whole->statements[i])) << script;
    }
    // The pre-pass copies such scripts unchanged.
    EXPECT_EQ(conv::preprocess_sql_text(script).text, script);
  }
}

}  // namespace
}  // namespace dz::sql
