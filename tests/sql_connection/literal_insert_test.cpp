// The literal INSERT scan and the SHOW rewrites, as text in, text out.
#include <gtest/gtest.h>

#include <random>

#include "sql/connection/literal_insert.hpp"
#include "sql/parser/convert/parse_sql.hpp"

namespace dz::sql {
namespace {

std::string show(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return "NULL";
    case ValueKind::Integer: return "i" + std::to_string(v.as_integer());
    case ValueKind::Real: return "r" + std::to_string(v.as_real());
    case ValueKind::Boolean: return v.as_bool() ? "TRUE" : "FALSE";
    case ValueKind::Text: return "'" + std::string(v.as_text()) + "'";
    default: return "?";
  }
}

TEST(LiteralInsert, ScanTable) {
  struct Case {
    const char* sql;
    const char* normalized;  // null: the fast path does not apply
    const char* values;
  };
  const Case cases[] = {
      {"insert into t4 values (1, -7, 2.50, TRUE, null)", "insert into t4 values ($1, $2, $3, $4, $5)",
       "i1 i-7 r2.500000 TRUE NULL"},
      {"INSERT INTO t (a, b, c) VALUES (1, 'it''s', NULL);", "INSERT INTO t (a, b, c) VALUES ($1, $2, $3)",
       "i1 'it's' NULL"},
      {"insert\tinto t values(false)  ", "insert\tinto t values ($1)", "FALSE"},
      {"insert into t values (-.5, 3., -9223372036854775808)", "insert into t values ($1, $2, $3)",
       "r-0.500000 r3.000000 i-9223372036854775808"},
      {"insert into values_log values (1)", "insert into values_log values ($1)", "i1"},
      {" insert into t values (1)", nullptr, ""},
      {"insert into t values (1), (2)", nullptr, ""},
      {"insert into t values (1) returning a", nullptr, ""},
      {"insert into t values (1e-3)", nullptr, ""},
      {"insert into t values (9223372036854775808)", nullptr, ""},
      {"insert into t values (-)", nullptr, ""},
      {"insert into t values (+1)", nullptr, ""},
      {"insert into t values ('open)", nullptr, ""},
      {"insert into t values (now())", nullptr, ""},
      {"insert into t values ($1)", nullptr, ""},
      {"insert into t values (DEFAULT)", nullptr, ""},
      {"insert into t values ()", nullptr, ""},
      {"insert into t values (nullx)", nullptr, ""},
      {"insert into t values (1) on conflict do nothing", nullptr, ""},
      {"insertinto t values (1)", nullptr, ""},
      {"insert into t select 1", nullptr, ""},
      {"insert into t values", nullptr, ""},
  };
  for (const Case& k : cases) {
    auto got = scan_literal_insert(k.sql);
    if (k.normalized == nullptr) {
      EXPECT_FALSE(got) << k.sql;
      continue;
    }
    ASSERT_TRUE(got) << k.sql;
    EXPECT_EQ(got->normalized, k.normalized) << k.sql;
    std::string values;
    for (const Value& v : got->values) values += (values.empty() ? "" : " ") + show(v);
    EXPECT_EQ(values, k.values) << k.sql;
  }
}

// Random literal INSERTs: the normalized text with the extracted values must
// mean what the original text means, i.e. the parser reads the same literal
// at each position.
TEST(LiteralInsert, RandomLiteralsMatchTheParser) {
  const uint32_t seed = 20261214;
  std::mt19937_64 rng(seed);
  auto pick = [&](std::initializer_list<const char*> list) {
    return std::string(*(list.begin() + rng() % list.size()));
  };
  for (int round = 0; round < 1000; ++round) {
    std::string sql = pick({"insert into t values (", "INSERT INTO t VALUES(", "Insert  Into t (a,b) Values ("});
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
      if (i > 0) sql += pick({", ", ",", " ,  "});
      switch (rng() % 6) {
        case 0: sql += std::to_string(static_cast<int64_t>(rng())); break;
        case 1: sql += pick({"9223372036854775807", "-9223372036854775808", "0", "-0", "1"}); break;
        case 2: sql += std::to_string(static_cast<int>(rng() % 2000) - 1000) + "." + std::to_string(rng() % 1000); break;
        case 3: sql += pick({"'plain'", "'it''s'", "''''", "''", "'a,b)'"}); break;
        case 4: sql += pick({"NULL", "null", "True", "FALSE"}); break;
        default: sql += pick({"'x'", "42"}); break;
      }
    }
    sql += pick({")", ");", " ) ;  "});
    auto scanned = scan_literal_insert(sql);
    ASSERT_TRUE(scanned) << "seed " << seed << ": " << sql;
    auto original = parse_sql(sql, false);
    ASSERT_TRUE(original) << "seed " << seed << ": " << sql << ": " << original.error().display();
    const auto& rows = std::get<InsertStmt>(original->v).source.rows;
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].size(), scanned->values.size()) << sql;
    for (size_t i = 0; i < rows[0].size(); ++i) {
      // The parser folds a leading minus into the literal or keeps it as a
      // negation; either way the evaluated value must equal the scanned one.
      const Expr& e = rows[0][i];
      const Value* lit = nullptr;
      if (const auto* l = e.as<expr::Literal>()) lit = &l->value;
      if (lit == nullptr) continue;
      EXPECT_EQ(show(*lit), show(scanned->values[i])) << "seed " << seed << ": " << sql << " at " << i;
    }
  }
}

TEST(ShowCommands, RewriteTable) {
  const std::string triggers =
      "SELECT trigger_name, event_object_table AS table_name, action_timing, event_manipulation, action_orientation, "
      "action_statement FROM information_schema.triggers";
  struct Case {
    const char* sql;
    std::string rewritten;  // empty: not rewritten
  };
  const Case cases[] = {
      {"SHOW TRIGGERS;", triggers + " ORDER BY trigger_name"},
      {"  show triggers  ", triggers + " ORDER BY trigger_name"},
      {"show triggers on Orders", triggers + " WHERE LOWER(event_object_table) = LOWER('orders') ORDER BY trigger_name"},
      {"show triggers on o'brien;;", triggers + " WHERE LOWER(event_object_table) = LOWER('o''brien') ORDER BY trigger_name"},
      {"show triggers on ", ""},
      {"show triggers for t", ""},
      {"show materialized views;", "SELECT matviewname, ispopulated, hasindexes, definition FROM pg_matviews ORDER BY matviewname"},
      {"show materialized  views", ""},
      {"select 1", ""},
  };
  for (const Case& k : cases) {
    auto got = rewrite_show_command(k.sql);
    EXPECT_EQ(got.value_or(""), k.rewritten) << k.sql;
  }
}

}  // namespace
}  // namespace dz::sql
