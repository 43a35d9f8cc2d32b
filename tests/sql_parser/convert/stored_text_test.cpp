// Stored texts round trip: every SQL text a statement keeps beside its
// converted form (defaults, checks, generated columns, index keys and
// predicates, view and trigger bodies) parses back to an equal tree, and a
// statement printed by the parser converts to the same statement.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "sql/parser/convert/parse_sql.hpp"
#include "sql/parser/debug_render.hpp"
#include "sql/parser/parser.hpp"
#include "source_dir.hpp"

namespace dz::sql {
namespace {

void expect_expr_text(const std::string& text, const Expr& expected, const std::string& where) {
  auto r = parse_expression_sql(text);
  ASSERT_TRUE(r) << where << ": " << text << "\n  " << r.error().display();
  EXPECT_EQ(debug_string(*r), debug_string(expected)) << where << ": " << text;
}

void expect_column_texts(const ColumnSpec& c, const std::string& where) {
  if (c.default_sql) expect_expr_text(*c.default_sql, **c.default_expr, where + " DEFAULT");
  if (c.check_sql) expect_expr_text(*c.check_sql, **c.check_expr, where + " CHECK");
  if (c.generated_sql) expect_expr_text(*c.generated_sql, **c.generated_expr, where + " GENERATED");
}

// Every stored text of `s` parses back to what is stored beside it.
void expect_stored_texts(const Statement& s, const std::string& where) {
  switch (s.kind()) {
    case Statement::Kind::CreateTable: {
      const auto& t = std::get<CreateTableStmt>(s.v);
      for (const ColumnSpec& c : t.columns) expect_column_texts(c, where);
      for (const auto& chk : t.check_constraints) expect_expr_text(chk.sql, *chk.expr, where + " table CHECK");
      break;
    }
    case Statement::Kind::AlterTable: {
      const auto& a = std::get<AlterTableStmt>(s.v);
      if (const auto* add = std::get_if<alter::AddColumn>(&a.op)) expect_column_texts(*add->column, where);
      break;
    }
    case Statement::Kind::CreateIndex: {
      const auto& ix = std::get<CreateIndexStmt>(s.v);
      for (const auto& key : ix.key_exprs)
        if (key) expect_expr_text(key->second, key->first, where + " key");
      if (ix.predicate_sql) expect_expr_text(*ix.predicate_sql, **ix.predicate_expr, where + " predicate");
      break;
    }
    case Statement::Kind::CreateView: {
      auto r = parse_sql(std::get<CreateViewStmt>(s.v).sql, true);
      EXPECT_TRUE(r) << where << ": " << std::get<CreateViewStmt>(s.v).sql;
      break;
    }
    case Statement::Kind::CreateMaterializedView: {
      const auto& m = *std::get<Box<CreateMatviewStmt>>(s.v);
      auto r = parse_sql(m.select_sql, true);
      ASSERT_TRUE(r) << where << ": " << m.select_sql;
      EXPECT_EQ(debug_string(std::get<SelectQuery>(r->v)), debug_string(*m.select_parsed)) << where;
      break;
    }
    case Statement::Kind::CreateTrigger: {
      const auto& t = *std::get<Box<CreateTriggerStmt>>(s.v);
      if (t.when_sql) expect_expr_text(*t.when_sql, **t.when_expr, where + " WHEN");
      if (t.body.empty()) break;
      auto r = parse_sql_script(t.body_sql, true);
      ASSERT_TRUE(r) << where << ": " << t.body_sql << "\n  " << r.error().display();
      ASSERT_EQ(r->size(), t.body.size()) << t.body_sql;
      for (size_t i = 0; i < t.body.size(); ++i) EXPECT_EQ(debug_string((*r)[i]), debug_string(t.body[i]));
      break;
    }
    default:
      break;
  }
}

std::vector<std::string> corpus(const char* file) {
  auto path = dz::test_files::source_dir(__FILE__).parent_path() / "corpus" / file;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line.rfind("--", 0) != 0) lines.push_back(line);
  return lines;
}

TEST(StoredText, CorpusStatementsConvertAlikeFromTheirPrintedText) {
  size_t converted = 0;
  for (const std::string& text : corpus("statements.sql")) {
    auto first = parse_sql(text, true);
    if (!first) continue;
    ++converted;
    auto parsed = parser::parse_statements(text, parser::Dialect::Vantrel);
    ASSERT_TRUE(parsed) << text;
    ASSERT_EQ(parsed->statements.size(), 1u) << text;
    std::string printed = parser::print_sql(parsed->statements[0]);
    auto second = parse_sql(printed, true);
    ASSERT_TRUE(second) << text << "\n  printed: " << printed << "\n  " << second.error().display();
    EXPECT_EQ(debug_string(*second), debug_string(*first)) << text << "\n  printed: " << printed;
    expect_stored_texts(*first, text);
  }
  EXPECT_GT(converted, 50u);
}

TEST(StoredText, DefinitionsKeepTextsThatParseBack) {
  const char* statements[] = {
      "CREATE TABLE t (a INT DEFAULT -(1 + 2) CHECK (a BETWEEN -5 AND 5), b TEXT DEFAULT 'it''s' COLLATE NOCASE, "
      "c INT GENERATED ALWAYS AS (a * 2 + length(b)) STORED, CONSTRAINT k CHECK (a <> c OR b IS NULL))",
      "ALTER TABLE t ADD COLUMN d REAL DEFAULT 1.5e3 CHECK (d > 0)",
      "CREATE INDEX i ON t (lower(b), (a + 1), c) WHERE a IN (1, 2, 3) AND NOT b LIKE 'x%'",
      "CREATE MATERIALIZED VIEW m AS WITH w AS (SELECT a FROM t) SELECT a, count(*) FROM w GROUP BY a ORDER BY 1",
      "CREATE VIEW v AS SELECT T.a AS x FROM t JOIN u ON t.a = u.a WHERE u.b = 'y'",
      "CREATE TRIGGER tr AFTER UPDATE ON t FOR EACH ROW WHEN (old.a IS DISTINCT FROM new.a) BEGIN "
      "INSERT INTO log VALUES (new.a, 'changed'); UPDATE u SET n = n + 1 WHERE u.a = new.a; END",
  };
  for (const char* sql : statements) {
    auto r = parse_sql(sql, false);
    ASSERT_TRUE(r) << sql << "\n  " << r.error().display();
    expect_stored_texts(*r, sql);
  }
}

// Random expressions of the forms a stored expression may hold.
class ExprGen {
 public:
  explicit ExprGen(uint64_t seed) : rng_(seed) {}

  std::string expr(int depth) {
    if (depth <= 0) return leaf();
    switch (pick(14)) {
      case 0: return expr(depth - 1) + " " + pick_of({"+", "-", "*", "/", "%", "||"}) + " " + expr(depth - 1);
      case 1: return expr(depth - 1) + " " + pick_of({"=", "<>", "<", ">", "<=", ">="}) + " " + expr(depth - 1);
      case 2: return "(" + expr(depth - 1) + ") " + pick_of({"AND", "OR"}) + " (" + expr(depth - 1) + ")";
      case 3: return "NOT (" + expr(depth - 1) + ")";
      case 4: return "(" + expr(depth - 1) + ") IS " + pick_of({"NULL", "NOT NULL"});
      case 5: return "(" + expr(depth - 1) + ") BETWEEN " + leaf() + " AND " + leaf();
      case 6: return "(" + expr(depth - 1) + ") " + pick_of({"IN", "NOT IN"}) + " (" + leaf() + ", " + leaf() + ")";
      case 7: return "CASE WHEN " + expr(depth - 1) + " THEN " + expr(depth - 1) + " ELSE " + leaf() + " END";
      case 8: return "coalesce(" + expr(depth - 1) + ", " + leaf() + ")";
      case 9: return pick_of({"lower", "upper", "abs", "length"}) + "(" + expr(depth - 1) + ")";
      case 10: return "CAST(" + expr(depth - 1) + " AS " + pick_of({"INTEGER", "TEXT", "REAL", "BOOLEAN"}) + ")";
      case 11: return "-(" + expr(depth - 1) + ")";
      case 12: return "(" + expr(depth - 1) + ") " + pick_of({"LIKE", "NOT ILIKE"}) + " 'a%'";
      default: return "(" + expr(depth - 1) + ")";
    }
  }

 private:
  std::string leaf() {
    switch (pick(6)) {
      case 0: return pick_of({"a", "b", "C", "\"MixedCase\""});
      case 1: return std::to_string(static_cast<int64_t>(rng_() % 2000) - 1000);
      case 2: return std::to_string(pick(100)) + "." + std::to_string(pick(100));
      case 3: return pick_of({"'x'", "'it''s'", "''", "'a;b'"});
      case 4: return pick_of({"TRUE", "FALSE", "NULL"});
      default: return "nullif(a, " + std::to_string(pick(9)) + ")";
    }
  }
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  std::string pick_of(std::initializer_list<const char*> options) {
    return *(options.begin() + pick(static_cast<int>(options.size())));
  }
  std::mt19937_64 rng_;
};

TEST(StoredText, GeneratedExpressionsRoundTripInEveryStoredPosition) {
  ExprGen gen(20261214);
  for (int i = 0; i < 10000; ++i) {
    std::string e = gen.expr(1 + i % 4);
    std::string table = "CREATE TABLE t (a INT DEFAULT (" + e + ") CHECK (" + e + "), b INT, CHECK (" + e + "))";
    std::string index = "CREATE INDEX i ON t ((" + e + ")) WHERE " + e;
    for (const std::string& sql : {table, index}) {
      auto r = parse_sql(sql, false);
      ASSERT_TRUE(r) << sql << "\n  " << r.error().display();
      expect_stored_texts(*r, sql);
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace dz::sql
