// Every access path against brute force: random tables with NULLs and
// duplicates, random WHERE forms; the planned path, the plain full scan and
// the full scan with its shortcuts switched off must all return the rows
// that evaluating the WHERE on every row keeps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <algorithm>
#include <random>
#include <set>
#include <cmath>

#include "access_fixture.hpp"
#include "sql/access/execute_access_path.hpp"
#include "sql/eval/session.hpp"
#include "sql/parser/debug_render.hpp"
#include "sql/schema/stored_eval.hpp"

namespace dz::sql {
namespace {

using namespace access_testing;

std::vector<std::string> canonical(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows) {
    std::string s;
    for (const Value& v : r) s += debug_string(v) + "|";
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The rows of the WHERE evaluated on every row of the table.
Result<std::vector<Row>, SqlError> brute_force(txn::ReadTxn& r, const TableSchema& t, const Expr& where) {
  AccessRows all = DZ_TRY(execute_access_path(r, t, nullptr, std::nullopt, path::FullScan{}, nullptr));
  std::vector<Row> out;
  for (Row& row : all.rows) {
    EvalSession s;
    s.columns = &t.ensure_column_map();
    s.row = row;
    Value v = DZ_TRY(eval_expr_with_session(where, EvalContext{s}));
    if (scan_truth(v)) out.push_back(std::move(row));
  }
  return out;
}

Result<std::vector<Row>, SqlError> through(txn::ReadTxn& r, const TableSchema& t, const Expr& where,
                                           const AccessPath& path) {
  AccessRows got = DZ_TRY(execute_access_path(r, t, &where, std::nullopt, path, nullptr));
  if (got.where_applied) return std::move(got.rows);
  std::vector<Row> out;
  for (Row& row : got.rows) {
    EvalSession s;
    s.columns = &t.ensure_column_map();
    s.row = row;
    if (scan_truth(DZ_TRY(eval_expr_with_session(where, EvalContext{s})))) out.push_back(std::move(row));
  }
  return out;
}

std::string pick(std::mt19937_64& rng, std::initializer_list<std::string> options) {
  std::vector<std::string> v(options);
  return v[rng() % v.size()];
}

std::string int_constant(std::mt19937_64& rng) {
  switch (rng() % 8) {
    case 0: return std::to_string(static_cast<int>(rng() % 30)) + ".0";
    case 1: return std::to_string(static_cast<int>(rng() % 30)) + ".5";
    case 2: return "$1";
    case 3: return "9007199254740992.0";
    case 4: return "NULL";
    default: return std::to_string(static_cast<int>(rng() % 30) - 3);
  }
}

std::string text_constant(std::mt19937_64& rng) {
  return pick(rng, {"'a'", "'b'", "'B'", "'ab'", "'c'", "''", "'zz'"});
}

std::string real_constant(std::mt19937_64& rng) {
  return pick(rng, {"0.0", "-0.0", "1.5", "3", "-2", "CAST('NaN' AS REAL)", "1e300", "7.25"});
}

std::string comparison(std::mt19937_64& rng) {
  const std::string op = pick(rng, {"=", "<", ">", "<=", ">=", "<>"});
  switch (rng() % 9) {
    case 0: return "id " + op + " " + int_constant(rng);
    case 1: return int_constant(rng) + " " + op + " id";
    case 2: return "a " + op + " " + int_constant(rng);
    case 3: return "b " + op + " " + text_constant(rng);
    case 4: return "c " + op + " " + real_constant(rng);
    case 5: return "g2 " + op + " " + int_constant(rng);
    case 6: return "id " + pick(rng, {"", "NOT "}) + "BETWEEN " + int_constant(rng) + " AND " + int_constant(rng);
    case 7: return pick(rng, {"a", "b", "c", "g2"}) + pick(rng, {" IS NULL", " IS NOT NULL"});
    default: return "a IN (" + int_constant(rng) + ", " + int_constant(rng) + ")";
  }
}

std::string where_form(std::mt19937_64& rng) {
  std::string w = comparison(rng);
  const int extra = static_cast<int>(rng() % 3);
  for (int i = 0; i < extra; ++i) w = "(" + w + ") " + pick(rng, {"AND", "AND", "OR"}) + " (" + comparison(rng) + ")";
  if (rng() % 6 == 0) w = "lower(b) = " + text_constant(rng) + " AND " + w;
  return w;
}

TEST(AccessDifferential, EveryPathMatchesBruteForce) {
  const uint64_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  TableSchema t = make_table(
      "t",
      {column("id", ValueKind::Integer, false), column("a", ValueKind::Integer), column("b", ValueKind::Text),
       column("c", ValueKind::Real)},
      {0},
      {btree_index("ab", {1, 2}), btree_index("aid", {1, 0}), expression_index("lb", "LOWER(b)"),
       partial(btree_index("cp", {3}), "c IS NOT NULL")});
  auto random_row = [&](int64_t id, bool with_g2) {
    Row r{Value::integer(id), rng() % 7 == 0 ? Value() : Value::integer(static_cast<int64_t>(rng() % 12)),
          rng() % 7 == 0 ? Value() : Value::text(std::vector<std::string>{"a", "b", "B", "ab", "c", ""}[rng() % 6]),
          rng() % 7 == 0 ? Value() : Value::real(std::vector<double>{0.0, -0.0, 1.5, 3.0, -2.0, 7.25}[rng() % 6])};
    if (with_g2) r.push_back(rng() % 5 == 0 ? Value() : Value::integer(static_cast<int64_t>(rng() % 10)));
    return r;
  };
  std::vector<Row> rows;
  std::vector<int64_t> ids;
  for (int64_t i = -3; i < 400; ++i) {
    if (rng() % 3 != 0) ids.push_back(i);
  }
  ids.push_back(std::numeric_limits<int64_t>::max());
  ids.push_back(9007199254740993);
  for (size_t i = 0; i < ids.size() / 2; ++i) rows.push_back(random_row(ids[i], false));
  AccessDb db;
  db.create(t, rows, false);
  // Rows stored before ADD COLUMN g2 INTEGER DEFAULT 7 lack its cell.
  t = add_column(t, with_default(column("g2", ValueKind::Integer), "7"));
  std::vector<Row> later;
  for (size_t i = ids.size() / 2; i < ids.size(); ++i) later.push_back(random_row(ids[i], true));
  db.append_rows(t, later);
  db.build_indexes(t);

  txn::ReadTxn r = db.read();
  std::set<size_t> kinds;
  for (int round = 0; round < 400; ++round) {
    set_thread_parameters({Value::integer(static_cast<int64_t>(rng() % 20))});
    const std::string sql = where_form(rng);
    SCOPED_TRACE(sql);
    const Expr where = parse_expr(sql);
    auto expected = brute_force(r, t, where);
    if (!expected) continue;  // an error of the WHERE itself: nothing to compare
    const auto want = canonical(*expected);
    for (bool inverted : {true, false}) {
      const AccessPath path = plan_access_path(t, &where, inverted);
      kinds.insert(path.index());
      auto got = through(r, t, where, path);
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(canonical(*got), want);
    }
    auto full = through(r, t, where, path::FullScan{});
    ASSERT_TRUE(full) << full.error().display();
    EXPECT_EQ(canonical(*full), want);
    set_access_shortcuts({false, false, false});
    auto plain = through(r, t, where, path::FullScan{});
    set_access_shortcuts({});
    ASSERT_TRUE(plain) << plain.error().display();
    EXPECT_EQ(canonical(*plain), want);
    if (HasFailure()) break;
  }
  set_thread_parameters({});
  // Lookups, ranges and index scans were all exercised.
  for (size_t k : {1, 3, 4}) EXPECT_TRUE(kinds.contains(k)) << k;
}

}  // namespace
}  // namespace dz::sql

namespace dz::sql {
namespace {

using namespace access_testing;

Value evaluated(const std::string& sql) {
  auto v = eval_const_expr(parse_expr(sql), nullptr);
  if (!v) throw std::runtime_error(sql + ": " + v.error().display());
  return *v;
}

// Composite and collated keys, a UNIQUE index, REAL keys at ±0 and NaN,
// and the inverted indexes.
TEST(AccessDifferential, CompositeCollatedAndInvertedIndexes) {
  const uint64_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const TableSchema u = make_table(
      "u",
      {column("k1", ValueKind::Integer, false), column("k2", ValueKind::Text, false), column("r", ValueKind::Real),
       collated(column("n", ValueKind::Text), Collation::NoCase), column("q", ValueKind::Integer),
       column("doc", ValueKind::Jsonb), column("body", ValueKind::TsVector)},
      {0, 1},
      {btree_index("rn", {2, 3}), btree_index("nq", {3, 4}), btree_index("uq", {4}, true),
       inverted_index("gin", 5, InvertedIndexKind::Kind::Gin), inverted_index("fts", 6, InvertedIndexKind::Kind::Fts)});
  const TableSchema w = make_table(
      "w", {collated(column("name", ValueKind::Text, false), Collation::NoCase), column("v", ValueKind::Real, false),
            column("x", ValueKind::Integer)},
      {0}, {btree_index("vx", {1, 2})});
  const std::vector<std::string> words{"apple", "pear", "plum", "fig"};
  std::vector<Row> rows;
  std::set<std::pair<int64_t, std::string>> keys;
  int64_t unique = 0;
  while (rows.size() < 250) {
    const int64_t k1 = static_cast<int64_t>(rng() % 80);
    const std::string k2 = std::vector<std::string>{"a", "b", "B", "c", ""}[rng() % 5];
    if (!keys.insert({k1, k2}).second) continue;
    std::string text;
    for (int i = 0; i < 3; ++i) text += words[rng() % words.size()] + " ";
    rows.push_back({Value::integer(k1), Value::text(k2),
                    rng() % 6 == 0 ? Value() : Value::real(std::vector<double>{0.0, -0.0, 1.5, -3.0, 2.0}[rng() % 5]),
                    rng() % 6 == 0 ? Value() : Value::text(std::vector<std::string>{"x", "X", "y", "Yy"}[rng() % 4]),
                    rng() % 4 == 0 ? Value() : Value::integer(unique++),
                    rng() % 5 == 0 ? Value() : evaluated("'{\"k\": " + std::to_string(rng() % 3) + ", \"t\": [" + std::to_string(rng() % 2) + "]}'::jsonb"),
                    rng() % 5 == 0 ? Value() : evaluated("to_tsvector('" + text + "')")});
  }
  std::vector<Row> wrows;
  for (int i = 0; i < 60; ++i) {
    const std::string name = std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i);
    wrows.push_back({Value::text(name), Value::real(std::vector<double>{0.0, -0.0, 1.5, -2.0, std::nan("")}[rng() % 5]),
                     rng() % 4 == 0 ? Value() : Value::integer(static_cast<int64_t>(rng() % 4))});
  }
  AccessDb db;
  db.create(u, rows);
  db.create(w, wrows);
  txn::ReadTxn r = db.read();
  std::set<size_t> kinds;

  auto u_where = [&]() {
    switch (rng() % 12) {
      case 0: return "k1 = " + std::to_string(rng() % 81) + (rng() % 2 ? " AND k2 = 'b'" : "");
      case 1: return std::string("k1 = $1 AND k2 > 'a'");
      case 2: return "r " + pick(rng, {"=", "<", ">=", ">"}) + " " + pick(rng, {"0", "-0.0", "1.5", "0.0"});
      case 3: return "r = 1.5 AND n " + pick(rng, {"=", ">"}) + " 'x'";
      case 4: return "n = " + pick(rng, {"'x'", "'X'", "'yy'"}) + " AND q > 3";
      case 5: return "q = " + std::to_string(rng() % 200);
      case 6: return "doc @> '{\"k\": " + std::to_string(rng() % 3) + "}'::jsonb";
      case 7: return std::string("doc @> '{\"t\": [1]}'::jsonb");
      case 8: return "body @@ to_tsquery('" + pick(rng, {"apple & pear", "plum", "fig | pear", "apple & !fig", "pe:*"}) + "')";
      case 9: return "k2 = " + pick(rng, {"'b'", "'B'"}) + " AND k1 BETWEEN 2 AND 5";
      case 10: return std::string("q IS NULL OR k1 = 3");
      default: return std::string("k1 IN (1, 3) AND r IS NOT NULL");
    }
  };
  auto w_where = [&]() {
    switch (rng() % 5) {
      case 0: return "name = " + pick(rng, {"'A0'", "'a0'", "'b1'"});
      case 1: return "name > " + pick(rng, {"'B'", "'c'"});
      case 2: return "v " + pick(rng, {"=", "<", ">", "<="}) + " " + pick(rng, {"0.0", "-0.0", "CAST('NaN' AS REAL)", "1"});
      case 3: return "v = 1.5 AND x " + pick(rng, {"=", ">"}) + " 1";
      default: return std::string("v BETWEEN -1 AND 1");
    }
  };
  for (int round = 0; round < 300; ++round) {
    set_thread_parameters({Value::integer(static_cast<int64_t>(rng() % 8))});
    const bool on_u = rng() % 3 != 0;
    const TableSchema& t = on_u ? u : w;
    const std::string sql = on_u ? u_where() : w_where();
    SCOPED_TRACE(sql);
    const Expr where = parse_expr(sql);
    auto expected = brute_force(r, t, where);
    ASSERT_TRUE(expected) << expected.error().display();
    const auto want = canonical(*expected);
    for (bool inverted : {true, false}) {
      const AccessPath path = plan_access_path(t, &where, inverted);
      kinds.insert(path.index());
      auto got = through(r, t, where, path);
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(canonical(*got), want);
    }
    set_access_shortcuts({false, false, false});
    auto plain = through(r, t, where, path::FullScan{});
    set_access_shortcuts({});
    ASSERT_TRUE(plain) << plain.error().display();
    EXPECT_EQ(canonical(*plain), want);
    if (HasFailure()) break;
  }
  set_thread_parameters({});
  // Lookups, prefixes, index and inverted scans were all exercised.
  for (size_t k : {1, 2, 4, 5}) EXPECT_TRUE(kinds.contains(k)) << k;
}

}  // namespace
}  // namespace dz::sql
