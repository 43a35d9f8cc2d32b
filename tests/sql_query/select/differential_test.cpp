// The same random tables and queries in SQLite and here: ORDER BY with
// LIMIT/OFFSET (key-order pages among them), GROUP BY with COUNT/SUM/MIN/MAX, DISTINCT, UNION, INTERSECT,
// EXCEPT and recursive WITH items. Results compare as multisets unless the
// ORDER BY fixes the order (it ends in the unique id). INTERSECT ALL and
// EXCEPT ALL, which SQLite lacks, compare against counted multisets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <algorithm>
#include <map>
#include <random>

#include "select_fixture.hpp"
#include "sqlite_oracle.hpp"
#include "sql/types/value_order.hpp"

namespace dz::sql::select_test {
namespace {

bool rows_less(const Row& a, const Row& b) { return compare_value_lists(a, b) == Ordering::Less; }

bool same_rows(const std::vector<Row>& a, const std::vector<Row>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (compare_value_lists(a[i], b[i]) != Ordering::Equal) return false;
  }
  return true;
}

std::vector<Row> sorted(std::vector<Row> rows) {
  std::stable_sort(rows.begin(), rows.end(), rows_less);
  return rows;
}

std::string sql_literal(const Value& v) {
  if (v.is_null()) return "NULL";
  if (v.is(ValueKind::Text)) return "'" + std::string(v.as_text()) + "'";
  return render(Row{v});
}

struct Generator {
  std::mt19937& rng;
  size_t pick(size_t n) { return rng() % n; }
  bool coin(int one_in) { return pick(static_cast<size_t>(one_in)) == 0; }

  std::string predicate() {
    switch (pick(7)) {
      case 0: return "a > " + std::to_string(static_cast<int>(pick(12)) - 2);
      case 1: return "a IS NULL";
      case 2: return "c = '" + std::string(1, static_cast<char>('a' + pick(4))) + "'";
      case 3: return "b <= " + std::to_string(pick(10)) + ".5";
      case 4: return "a BETWEEN 2 AND 6";
      case 5: return "(a < 4 OR c IS NULL)";
      default: return "(d = 'X' AND a IS NOT NULL)";
    }
  }
  std::string where() { return coin(2) ? " WHERE " + predicate() : ""; }
  std::string order_key() {
    static const char* cols[] = {"a", "b", "c", "d", "a + 1", "c COLLATE NOCASE"};
    std::string k = cols[pick(std::size(cols))];
    if (coin(2)) k += " DESC";
    switch (pick(3)) {
      case 0: k += " NULLS FIRST"; break;
      case 1: k += " NULLS LAST"; break;
      default: break;
    }
    return k;
  }
};

void make_tables(std::mt19937& rng, SelectFixture& ours, Sqlite& theirs) {
  const std::string ddl = "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b REAL, c TEXT, d TEXT COLLATE NOCASE)";
  theirs.exec(ddl);
  const size_t n = rng() % 301;
  std::vector<Row> rows;
  const char* texts[] = {"a", "b", "c", "d", "A", "B", "x", "X", "ab"};
  for (size_t i = 0; i < n; ++i) {
    Row r{I(static_cast<int64_t>(i + 1)),
          rng() % 6 == 0 ? N() : I(static_cast<int64_t>(rng() % 10)),
          rng() % 6 == 0 ? N() : R(static_cast<double>(rng() % 20) / 2.0),
          rng() % 6 == 0 ? N() : T(texts[rng() % std::size(texts)]),
          rng() % 6 == 0 ? N() : T(texts[rng() % std::size(texts)])};
    std::string values;
    for (const Value& v : r) values += (values.empty() ? "" : ", ") + sql_literal(v);
    theirs.exec("INSERT INTO t VALUES (" + values + ")");
    rows.push_back(std::move(r));
  }
  ours.create_table(ddl, rows);
}

// Counted multisets: the oracle of INTERSECT ALL and EXCEPT ALL.
std::vector<Row> multiset_op(const std::vector<Row>& left, const std::vector<Row>& right, bool intersect) {
  std::map<std::vector<std::string>, size_t> counts;
  auto key = [](const Row& r) {
    std::vector<std::string> k;
    for (const Value& v : r) k.push_back(render(Row{v}));
    return k;
  };
  for (const Row& r : right) ++counts[key(r)];
  std::vector<Row> out;
  for (const Row& r : left) {
    size_t& c = counts[key(r)];
    const bool matched = c > 0;
    if (matched) --c;
    if (matched == intersect) out.push_back(r);
  }
  return out;
}

TEST(SelectDifferential, RandomQueriesAgreeWithSqlite) {
  const uint32_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  size_t queries = 0;
  size_t rows_compared = 0;  // guards against a generator that only yields empty results
  for (int table_round = 0; table_round < 6; ++table_round) {
    SelectFixture ours;
    Sqlite theirs;
    make_tables(rng, ours, theirs);
    Generator g{rng};
    for (int q = 0; q < 100; ++q, ++queries) {
      std::string sql;
      bool ordered = false;
      switch (g.pick(10)) {
        case 0: {  // ORDER BY fixed by the id, with LIMIT/OFFSET
          sql = "SELECT id, a, c FROM t" + g.where() + " ORDER BY " + g.order_key();
          if (g.coin(2)) sql += ", " + g.order_key();
          sql += ", id";
          if (g.coin(2)) sql += " LIMIT " + std::to_string(g.pick(40));
          if (sql.find("LIMIT") != std::string::npos && g.coin(2)) sql += " OFFSET " + std::to_string(g.pick(30));
          ordered = true;
          break;
        }
        case 1:
          sql = "SELECT a, b, lower(d) FROM t" + g.where() + " ORDER BY " + g.order_key();
          break;
        case 2: {
          static const char* keys[] = {"a", "c", "b", "a, c", "lower(d)"};
          const std::string key = keys[g.pick(std::size(keys))];
          sql = "SELECT " + key + ", count(*), sum(a), min(c), max(b), count(c) FROM t" + g.where() + " GROUP BY " + key;
          if (g.coin(3)) sql += " HAVING count(*) > 1";
          break;
        }
        case 3:
          sql = "SELECT count(*), sum(a), min(a), max(c), sum(b) FROM t" + g.where();
          break;
        case 4: {
          static const char* cols[] = {"a", "c", "a, c", "b, a", "lower(d)"};
          sql = std::string("SELECT DISTINCT ") + cols[g.pick(std::size(cols))] + " FROM t" + g.where();
          break;
        }
        case 5: {
          static const char* ops[] = {"UNION", "UNION ALL", "INTERSECT", "EXCEPT"};
          sql = "SELECT a, c FROM t WHERE " + g.predicate() + " " + ops[g.pick(4)] + " SELECT a, c FROM t WHERE " +
                g.predicate();
          break;
        }
        case 6: {
          const bool all = g.coin(2);
          sql = "WITH RECURSIVE r(n, m) AS (SELECT a, 0 FROM t WHERE " + g.predicate() + " UNION" +
                (all ? " ALL" : "") + " SELECT n + " + std::to_string(1 + g.pick(3)) + ", m + 1 FROM r WHERE n < 12" +
                (all ? " AND m < 4" : "") + ") SELECT n, m FROM r";
          break;
        }
        case 8: {  // pages in key order: the scan may stop after LIMIT + OFFSET rows
          sql = "SELECT id, a, c FROM t WHERE id > " + std::to_string(g.pick(300));
          if (g.coin(2)) sql += " AND " + g.predicate();
          sql += " ORDER BY id LIMIT " + std::to_string(g.pick(40));
          if (g.coin(2)) sql += " OFFSET " + std::to_string(g.pick(30));
          ordered = true;
          break;
        }
        case 9: {  // an output alias named like the key column orders by the alias
          sql = "SELECT a AS id, id AS k FROM t" + g.where() + " ORDER BY id NULLS FIRST, k LIMIT " +
                std::to_string(g.pick(40));
          ordered = true;
          break;
        }
        default: {  // INTERSECT ALL / EXCEPT ALL against the counted oracle
          const bool intersect = g.coin(2);
          const std::string l = "SELECT a, c FROM t WHERE " + g.predicate();
          const std::string r = "SELECT a, c FROM t WHERE " + g.predicate();
          sql = l + (intersect ? " INTERSECT ALL " : " EXCEPT ALL ") + r;
          auto mine = ours.query(sql);
          ASSERT_TRUE(mine) << sql << ": " << mine.error().display();
          const std::vector<Row> expected = multiset_op(theirs.rows(l), theirs.rows(r), intersect);
          ASSERT_TRUE(same_rows(sorted(mine->rows), sorted(expected))) << sql;
          continue;
        }
      }
      auto mine = ours.query(sql);
      ASSERT_TRUE(mine) << sql << ": " << mine.error().display();
      std::vector<Row> expected = theirs.rows(sql);
      rows_compared += expected.size();
      if (ordered) {
        ASSERT_TRUE(same_rows(mine->rows, expected))
            << sql << "\nours:   " << ::testing::PrintToString(render(mine->rows))
            << "\nsqlite: " << ::testing::PrintToString(render(expected));
      } else {
        ASSERT_TRUE(same_rows(sorted(mine->rows), sorted(expected)))
            << sql << "\nours:   " << ::testing::PrintToString(render(sorted(mine->rows)))
            << "\nsqlite: " << ::testing::PrintToString(render(sorted(expected)));
      }
    }
  }
  EXPECT_GE(queries, 500u);
  EXPECT_GT(rows_compared, 5000u);
}

}  // namespace
}  // namespace dz::sql::select_test
