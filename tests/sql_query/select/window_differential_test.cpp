// Window functions and grouped aggregates against SQLite on random tables
// with partitions, tied keys and NULLs: every function, ROWS frames with
// offsets 0-5, UNBOUNDED and CURRENT ROW, default and unbounded RANGE
// frames. Functions whose value depends on the order among peers get a
// unique last key; REALs are multiples of 0.25, so every sum is exact and
// both engines must agree to the bit. Results are ordered by the unique id.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <cmath>
#include <random>

#include "select_fixture.hpp"
#include "sqlite_oracle.hpp"

namespace dz::sql::select_test {
namespace {

std::string literal(const Value& v) { return v.is_null() ? "NULL" : render(Row{v}); }

bool same_value(const Value& a, const Value& b) {
  if (a.is(ValueKind::Real) && b.is(ValueKind::Real)) {
    const double x = a.as_real();
    const double y = b.as_real();
    return x == y || std::fabs(x - y) <= 1e-12 * std::max(std::fabs(x), std::fabs(y));
  }
  return a.kind() == b.kind() && render(Row{a}) == render(Row{b});
}

bool same_rows(const std::vector<Row>& a, const std::vector<Row>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (size_t j = 0; j < a[i].size(); ++j) {
      if (!same_value(a[i][j], b[i][j])) return false;
    }
  }
  return true;
}

struct QueryGen {
  std::mt19937& rng;
  size_t pick(size_t n) { return rng() % n; }
  bool coin() { return pick(2) == 0; }

  std::string nulls() {
    switch (pick(3)) {
      case 0: return " NULLS FIRST";
      case 1: return " NULLS LAST";
      default: return "";
    }
  }
  std::string partition() { return coin() ? "PARTITION BY g " : ""; }
  // ORDER BY with ties among rows (k alone), or made unique by id.
  std::string order(bool unique) {
    std::string o = std::string("ORDER BY k") + (coin() ? " DESC" : "") + nulls();
    if (unique) o += std::string(", id") + (coin() ? " DESC" : "");
    return o;
  }
  std::string offset() { return std::to_string(pick(6)); }
  std::string rows_bound(bool start) {
    switch (pick(4)) {
      case 0: return start ? "UNBOUNDED PRECEDING" : "UNBOUNDED FOLLOWING";
      case 1: return "CURRENT ROW";
      case 2: return offset() + " PRECEDING";
      default: return offset() + " FOLLOWING";
    }
  }
  // A ROWS frame whose bounds are in order (start ranks at most end).
  std::string rows_frame() {
    static const char* kinds[] = {"UNBOUNDED PRECEDING", "PRECEDING", "CURRENT ROW", "FOLLOWING",
                                  "UNBOUNDED FOLLOWING"};
    size_t a = pick(4);
    size_t b = 1 + pick(4);
    if (b < a) std::swap(a, b);
    auto bound = [&](size_t kind) {
      if (kind == 1 || kind == 3) return offset() + " " + kinds[kind];
      return std::string(kinds[kind]);
    };
    return "ROWS BETWEEN " + bound(a) + " AND " + bound(b);
  }
  std::string range_frame() {
    switch (pick(4)) {
      case 0: return "";
      case 1: return " RANGE BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING";
      case 2: return " RANGE BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING";
      default: return " RANGE BETWEEN CURRENT ROW AND CURRENT ROW";
    }
  }
  std::string aggregate() {
    static const char* calls[] = {"count(*)", "count(x)", "sum(x)", "sum(r)", "avg(x)", "avg(r)",
                                  "min(x)",   "max(x)",   "min(r)", "max(r)", "sum(x + r)"};
    return calls[pick(std::size(calls))];
  }

  std::string window_call() {
    switch (pick(8)) {
      case 0: return std::string(coin() ? "rank()" : "dense_rank()") + " OVER (" + partition() + order(false) + ")";
      case 1: return "row_number() OVER (" + partition() + order(true) + ")";
      case 2: return "ntile(" + std::to_string(1 + pick(7)) + ") OVER (" + partition() + order(true) + ")";
      case 3: {
        std::string args = "x";
        if (coin()) args += ", " + offset();
        if (args.size() > 1 && coin()) args += ", " + std::string(coin() ? "-1" : "r");
        return std::string(coin() ? "lag(" : "lead(") + args + ") OVER (" + partition() + order(true) + ")";
      }
      case 4:
        return std::string(coin() ? "first_value(x)" : "last_value(x)") + " OVER (" + partition() + order(true) +
               " " + rows_frame() + ")";
      case 5: return aggregate() + " OVER (" + partition() + order(true) + " " + rows_frame() + ")";
      case 6: return aggregate() + " OVER (" + partition() + order(false) + range_frame() + ")";
      default: return aggregate() + " OVER (" + partition() + ")";
    }
  }

  std::string grouped() {
    static const char* aggs[] = {"count(*)", "count(x)", "sum(x)", "avg(x)", "min(r)", "max(x)", "sum(r)",
                                 "count(DISTINCT k)", "sum(DISTINCT x)", "avg(DISTINCT r)",
                                 "count(*) FILTER (WHERE x > 0)", "sum(x) FILTER (WHERE k IS NULL)",
                                 "max(r) FILTER (WHERE r < 1)"};
    std::string items;
    const size_t n = 1 + pick(3);
    for (size_t i = 0; i < n; ++i) items += std::string(", ") + aggs[pick(std::size(aggs))];
    std::string having = coin() ? "" : " HAVING count(*) > " + std::to_string(pick(8));
    if (coin()) return "SELECT g" + items + " FROM w GROUP BY g" + having + " ORDER BY g";
    return "SELECT g, k" + items + " FROM w GROUP BY g, k" + having + " ORDER BY g, k";
  }
};

void fill(std::mt19937& rng, SelectFixture& ours, Sqlite& theirs) {
  const std::string ddl = "CREATE TABLE w (id INTEGER PRIMARY KEY, g INTEGER, k INTEGER, x INTEGER, r REAL)";
  theirs.exec(ddl);
  const size_t n = rng() % 60;
  std::vector<Row> rows;
  for (size_t i = 0; i < n; ++i) {
    Row r{I(static_cast<int64_t>(i + 1)), rng() % 5 == 0 ? N() : I(static_cast<int64_t>(rng() % 4)),
          rng() % 6 == 0 ? N() : I(static_cast<int64_t>(rng() % 6)),
          rng() % 6 == 0 ? N() : I(static_cast<int64_t>(rng() % 101) - 50),
          rng() % 6 == 0 ? N() : R(static_cast<double>(static_cast<int>(rng() % 41) - 20) / 4.0)};
    std::string values;
    for (const Value& v : r) values += (values.empty() ? "" : ", ") + literal(v);
    theirs.exec("INSERT INTO w VALUES (" + values + ")");
    rows.push_back(std::move(r));
  }
  ours.create_table(ddl, rows);
}

TEST(WindowDifferential, AgreesWithSqlite) {
  const uint32_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  std::mt19937 rng(seed);
  size_t queries = 0;
  for (int table = 0; table < 12; ++table) {
    SelectFixture ours;
    Sqlite theirs;
    fill(rng, ours, theirs);
    QueryGen gen{rng};
    for (int q = 0; q < 100; ++q, ++queries) {
      std::string sql;
      if (q % 5 == 4) {
        sql = gen.grouped();
      } else {
        sql = "SELECT id, " + gen.window_call();
        if (gen.coin()) sql += ", " + gen.window_call();
        sql += " FROM w ORDER BY id";
      }
      const auto mine = ours.query(sql);
      ASSERT_TRUE(mine.has_value()) << "seed " << seed << ": " << sql << ": " << mine.error().display();
      const std::vector<Row> expected = theirs.rows(sql);
      ASSERT_TRUE(same_rows(mine->rows, expected))
          << "seed " << seed << ": " << sql << "\nours:   " << testing::PrintToString(render(mine->rows))
          << "\nsqlite: " << testing::PrintToString(render(expected));
    }
  }
  EXPECT_GE(queries, 1000u);
}

}  // namespace
}  // namespace dz::sql::select_test
