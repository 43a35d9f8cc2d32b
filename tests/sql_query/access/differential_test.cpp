// Every access path against brute force: random tables with NULLs and
// duplicates, random WHERE forms; the planned path, the plain full scan and
// the full scan with its shortcuts switched off must all return the rows
// that evaluating the WHERE on every row keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "access_fixture.hpp"
#include "sql/access/execute_access_path.hpp"
#include "sql/eval/session.hpp"
#include "sql/parser/debug_render.hpp"

namespace dz::sql {
namespace {

using namespace testing;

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
  const uint64_t seed = std::random_device{}();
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
  for (int round = 0; round < 400; ++round) {
    set_thread_parameters({Value::integer(static_cast<int64_t>(rng() % 20))});
    const std::string sql = where_form(rng);
    SCOPED_TRACE(sql);
    const Expr where = parse_expr(sql);
    auto expected = brute_force(r, t, where);
    if (!expected) continue;  // an error of the WHERE itself: nothing to compare
    const auto want = canonical(*expected);
    for (bool inverted : {true, false}) {
      auto got = through(r, t, where, plan_access_path(t, &where, inverted));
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
}

}  // namespace
}  // namespace dz::sql
