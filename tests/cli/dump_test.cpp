// `.dump` and SQL literal rendering: exact texts, and a seeded round trip
// through `.read` into a fresh database that must give back the same tables,
// indexes and values bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "cli/commands/dot_command.hpp"
#include "cli/commands/dump.hpp"
#include "shell_database.hpp"

namespace dz::cli {
namespace {

using sql::Value;

TEST(SqlLiterals, OneLiteralPerValueKind) {
  const uint8_t bytes[] = {0x00, 0xFF, 0x0A};
  const float vec[] = {1.0f, 2.5f, -3.0f};
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value::null(), "NULL"},
      {Value::integer(-42), "-42"},
      {Value::real(2.0), "2"},
      {Value::real(0.1), "0.1"},
      {Value::real(1e-7), "0.0000001"},
      {Value::real(std::nan("")), "CAST('NaN' AS REAL)"},
      {Value::real(INFINITY), "CAST('inf' AS REAL)"},
      {Value::real(-INFINITY), "CAST('-inf' AS REAL)"},
      {Value::real(-0.0), "CAST('-0' AS REAL)"},
      {Value::text("it's"), "'it''s'"},
      {Value::text("a\nb'\r"), "('[\"a\\nb''\\r\"]'::json ->> 0)"},
      {Value::blob(bytes), "X'00FF0A'"},
      {Value::blob({}), "X''"},
      {Value::boolean(true), "TRUE"},
      {Value::json("{\"a\":\"'\"}"), "'{\"a\":\"''\"}'::json"},
      {Value::vector(vec), "'[1,2.5,-3]'::VECTOR(3)"},
      {Value::array({Value::integer(1), Value::array({Value::text("x"), Value::null()})}), "ARRAY[1, ARRAY['x', NULL]]"},
      {Value::interval(1, 2, 3000000), "INTERVAL '1 mon 2 days 00:00:03'"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(render_sql_literal(v), text);
}

TEST(SqlLiterals, IdentifiersAreQuotedWhenTheyMustBe) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"users", "users"}, {"_x1", "_x1"}, {"Users", "\"Users\""}, {"my table", "\"my table\""},
      {"select", "\"select\""}, {"say\"hi", "\"say\"\"hi\""}, {"1abc", "\"1abc\""}, {"ünï", "\"ünï\""}, {"", "\"\""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(quote_identifier(in), out) << in;
}

class Dump : public testing::ShellDatabase {
 protected:
  std::string dump(std::optional<std::string_view> table, bool* all_ok = nullptr) {
    BufferWriter w;
    auto r = cmd_dump(*conn_, table, w);
    EXPECT_TRUE(r);
    if (all_ok != nullptr) *all_ok = r && *r;
    return w.buffer;
  }
};

TEST_F(Dump, EmptyDatabaseMissingTableAndExpressionIndex) {
  bool ok = false;
  EXPECT_EQ(dump(std::nullopt, &ok), "BEGIN TRANSACTION;\nCOMMIT;\n");
  EXPECT_TRUE(ok);
  EXPECT_EQ(dump("nope", &ok), "BEGIN TRANSACTION;\n-- Error: table 'nope' not found\nCOMMIT;\n");
  EXPECT_FALSE(ok);
  run("CREATE TABLE b (id INTEGER PRIMARY KEY, name TEXT NOT NULL)");
  run("CREATE TABLE a (x INTEGER)");
  run("CREATE INDEX b_expr ON b (lower(name))");
  run("INSERT INTO b VALUES (1, 'ann')");
  EXPECT_EQ(dump(std::nullopt, &ok),
            "BEGIN TRANSACTION;\nCREATE TABLE a (\n  x INTEGER\n);\n"
            "CREATE TABLE b (\n  id INTEGER NOT NULL,\n  \"name\" TEXT NOT NULL,\n  PRIMARY KEY (id)\n);\n"
            "INSERT INTO b (id, \"name\") VALUES (1, 'ann');\nCREATE INDEX b_expr ON b ((lower(name)));\nCOMMIT;\n");
  EXPECT_TRUE(ok);
  // A name typed in another case finds the table and writes its own name.
  EXPECT_NE(dump("B").find("CREATE TABLE b ("), std::string::npos);
  // A quoted name keeps its capitals, in the listing and when typed.
  run("CREATE TABLE \"Mixed\" (v INTEGER)");
  EXPECT_NE(dump(std::nullopt, &ok).find("CREATE TABLE \"Mixed\" (\n  v INTEGER\n);\n"), std::string::npos);
  EXPECT_TRUE(ok);
  EXPECT_NE(dump("Mixed", &ok).find("CREATE TABLE \"Mixed\""), std::string::npos);
  EXPECT_TRUE(ok);
}

// A materialized view is dumped as its definition, never as a table (an
// unpopulated one has columns of no type, which do not reload; a populated
// one would come back as a plain table), filled or not as it was.
TEST_F(Dump, MaterializedViewsReloadAsMaterializedViews) {
  run("CREATE TABLE t (id INTEGER PRIMARY KEY, d TEXT)");
  run("INSERT INTO t VALUES (1, 'a'), (2, 'b')");
  run("CREATE MATERIALIZED VIEW filled AS SELECT id, d FROM t");
  run("CREATE MATERIALIZED VIEW Empty AS SELECT id, d FROM t WITH NO DATA");
  bool ok = false;
  const std::string text = dump(std::nullopt, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(text,
            "BEGIN TRANSACTION;\n"
            "CREATE TABLE t (\n  id INTEGER NOT NULL,\n  d TEXT,\n  PRIMARY KEY (id)\n);\n"
            "INSERT INTO t (id, d) VALUES (1, 'a');\nINSERT INTO t (id, d) VALUES (2, 'b');\n"
            "CREATE MATERIALIZED VIEW empty AS SELECT id, d FROM t WITH NO DATA;\n"
            "CREATE MATERIALIZED VIEW filled AS SELECT id, d FROM t;\nCOMMIT;\n");
  EXPECT_EQ(dump("FILLED", &ok),
            "BEGIN TRANSACTION;\n-- filled is a materialized view: dumped with the whole database\nCOMMIT;\n");
  EXPECT_TRUE(ok);

  const std::string path = (dir_ / "dump.sql").string();
  std::ofstream(path, std::ios::binary) << text;
  auto other = create("copy.db");
  auto oc = sql::Connection::open(other);
  ASSERT_TRUE(oc);
  ShellSettings settings;
  BufferWriter messages;
  Args args = {path};
  EXPECT_EQ(cmd_read(args, other, **oc, settings, messages).kind, DotCommandOutcome::Kind::Continue)
      << messages.buffer;
  EXPECT_EQ(messages.buffer, "");
  BufferWriter again;
  ASSERT_TRUE(cmd_dump(**oc, std::nullopt, again));
  EXPECT_EQ(again.buffer, text);
}

// A random value of a column type, 10% NULL.
Value random_value(std::mt19937_64& rng, const std::string& type) {
  if (rng() % 10 == 0) return Value::null();
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  if (type == "INTEGER") return Value::integer(static_cast<int64_t>(rng()));
  if (type == "REAL") {
    switch (pick(6)) {
      case 0: return Value::real(std::nan(""));
      case 1: return Value::real(pick(2) ? INFINITY : -INFINITY);
      case 2: return Value::real(-0.0);
      case 3: return Value::real(static_cast<double>(static_cast<int64_t>(rng() % 2000)) - 1000);
      default: {
        uint64_t bits = rng();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return Value::real(std::isfinite(d) ? d : 1.5);
      }
    }
  }
  if (type == "TEXT") {
    static const std::vector<std::string> pieces = {"a", "'", "\"", ",", "\n", "\r", "\t", "漢", "é", " ", "--", ";"};
    std::string s;
    for (size_t i = pick(8); i > 0; --i) s += pieces[pick(pieces.size())];
    return Value::text(s);
  }
  if (type == "BLOB") {
    std::vector<uint8_t> b(pick(6));
    for (auto& x : b) x = static_cast<uint8_t>(pick(3) == 0 ? 0x00 : pick(3) == 0 ? 0xFF : rng() % 256);
    return Value::blob(b);
  }
  if (type == "BOOLEAN") return Value::boolean(pick(2) == 1);
  if (type == "VECTOR(3)") {
    float f[3] = {static_cast<float>(rng() % 1000) / 7.0f, -0.1f, static_cast<float>(pick(100))};
    return Value::vector(f);
  }
  return Value::null();
}

TEST_F(Dump, SeededRoundTripThroughRead) {
  const uint64_t seed = 0xD0D0 ^ static_cast<uint64_t>(::testing::UnitTest::GetInstance()->random_seed());
  std::mt19937_64 rng(seed);
  SCOPED_TRACE(fmt::format("seed {}", seed));
  const std::vector<std::string> types = {"INTEGER", "REAL", "TEXT", "BLOB", "BOOLEAN", "VECTOR(3)"};
  const std::vector<std::string> names = {"plain", "with space", "it's", "select", "Ünïcode", "Mixed"};
  for (size_t t = 0; t < 3; ++t) {
    std::string table = names[(t * 2 + rng() % 2) % names.size()] + std::to_string(t);
    std::vector<std::string> cols = {"id"};
    std::string ddl = fmt::format("CREATE TABLE \"{}\" (id INTEGER PRIMARY KEY", table);
    std::vector<std::string> col_types = {"INTEGER"};
    for (size_t c = 0; c < 5; ++c) {
      std::string type = types[rng() % types.size()];
      std::string col = names[rng() % names.size()] + "_" + std::to_string(c);
      ddl += fmt::format(", \"{}\" {}{}", col, type, c == 0 ? " UNIQUE" : "");
      cols.push_back(col);
      col_types.push_back(type);
    }
    ddl += ", \"w\" TIME NOT NULL, \"d\" DATE, \"j\" JSON, \"jb\" JSONB)";
    run(ddl);
    run(fmt::format("CREATE INDEX \"ix {}\" ON \"{}\" (\"{}\", id)", t, table, cols[2]));
    for (int r = 0; r < 25; ++r) {
      std::vector<Value> row = {Value::integer(r)};
      for (size_t c = 1; c < col_types.size(); ++c) {
        Value v = random_value(rng, col_types[c]);
        if (c == 1 && !v.is_null()) {
          // The UNIQUE column: values that cannot repeat.
          const std::string& ty = col_types[c];
          const uint8_t b[] = {static_cast<uint8_t>(r)};
          v = ty == "INTEGER" ? Value::integer(r * 7) : ty == "REAL" ? Value::real(r + 0.5)
              : ty == "TEXT" ? Value::text("u'" + std::to_string(r)) : ty == "BLOB" ? Value::blob(b) : Value::null();
        }
        row.push_back(v);
      }
      std::string sql = fmt::format("INSERT INTO \"{}\" VALUES ({}, $1, $2, $3, $4, $5, ", table, r);
      sql += r % 3 == 0 ? "TIME '24:00:00'" : "TIME '12:34:56.789'";
      sql += r % 4 == 0 ? ", DATE 'infinity'" : r % 4 == 1 ? ", DATE '0044-03-15 BC'" : ", NULL";
      sql += ", '{\"k\": [1, 2.5, \"x''\"]}'::json, '[1, {\"a\": null}]'::jsonb)";
      std::vector<Value> params(row.begin() + 1, row.end());
      auto ins = conn_->execute_params(sql, params);
      ASSERT_TRUE(ins) << sql << ": " << ins.error().display();
    }
  }
  const std::string text = dump(std::nullopt);
  const std::string path = (dir_ / "dump.sql").string();
  std::ofstream(path, std::ios::binary) << text;

  auto other = create("copy.db");
  auto oc = sql::Connection::open(other);
  ASSERT_TRUE(oc);
  ShellSettings settings;
  BufferWriter messages;
  Args args = {path};
  auto outcome = cmd_read(args, other, **oc, settings, messages);
  EXPECT_EQ(outcome.kind, DotCommandOutcome::Kind::Continue) << messages.buffer;
  EXPECT_EQ(messages.buffer, "");
  BufferWriter again;
  ASSERT_TRUE(cmd_dump(**oc, std::nullopt, again));
  // Every literal renders the bits it holds, so equal dumps mean equal
  // tables, keys, indexes and values.
  EXPECT_EQ(again.buffer, text);
  EXPECT_TRUE(settings.read_stack.empty());
}

}  // namespace
}  // namespace dz::cli
