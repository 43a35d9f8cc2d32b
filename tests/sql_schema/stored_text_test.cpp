#include <gtest/gtest.h>

#include "sql/parser/convert/parse_sql.hpp"

namespace dz::sql {
namespace {

// Every expression text that DDL keeps for the catalog must parse again,
// or every later load of the catalog fails.
void expect_reparses(const std::optional<std::string>& sql, const std::string& context) {
  if (!sql) return;
  auto again = parse_expression_sql(*sql);
  EXPECT_TRUE(again) << context << ": " << *sql << ": " << (again ? "" : again.error().display());
}

TEST(StoredTexts, DdlExpressionTextsParseAgain) {
  const char* tables[] = {
      "CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT DEFAULT 'it''s' CHECK (b <> '' AND b IN ('x', 'y')), "
      "c REAL DEFAULT -1.5e3, d TIMESTAMP DEFAULT now(), e INTERVAL DEFAULT INTERVAL '1 day', "
      "f INTEGER GENERATED ALWAYS AS (CASE WHEN a > 0 THEN a * 2 ELSE -a END) STORED, "
      "g TEXT GENERATED ALWAYS AS (lower(b) || '-' || CAST(a AS TEXT)) VIRTUAL, "
      "h JSONB DEFAULT '{\"k\": [1, 2]}', i BOOLEAN DEFAULT NOT FALSE, "
      "CONSTRAINT positive CHECK (a >= 0 OR b IS NULL), CHECK (coalesce(c, 0) BETWEEN -10 AND 10))",
      "CREATE TABLE u (id INTEGER PRIMARY KEY, doc JSONB, CHECK (doc ->> 'kind' LIKE 'a%' ESCAPE '!'), "
      "CHECK (doc @> '{\"a\": 1}'), name TEXT COLLATE NOCASE DEFAULT ('x' COLLATE NOCASE))",
  };
  for (const char* sql : tables) {
    auto parsed = parse_sql(sql, false);
    ASSERT_TRUE(parsed) << sql << ": " << parsed.error().display();
    const auto* create = std::get_if<CreateTableStmt>(&parsed->v);
    ASSERT_NE(create, nullptr);
    for (const ColumnSpec& c : create->columns) {
      expect_reparses(c.default_sql, c.name + " DEFAULT");
      expect_reparses(c.check_sql, c.name + " CHECK");
      expect_reparses(c.generated_sql, c.name + " GENERATED");
    }
    for (const TableCheckConstraint& c : create->check_constraints) expect_reparses(c.sql, "table CHECK");
  }
  auto index = parse_sql("CREATE UNIQUE INDEX i ON t (lower(b), (a + 1)) WHERE a > 0 AND b IS NOT NULL", false);
  ASSERT_TRUE(index) << index.error().display();
  const auto* create = std::get_if<CreateIndexStmt>(&index->v);
  ASSERT_NE(create, nullptr);
  expect_reparses(create->predicate_sql, "predicate");
  for (const auto& key : create->key_exprs) {
    if (key) expect_reparses(key->second, "expression key");
  }
}

}  // namespace
}  // namespace dz::sql
