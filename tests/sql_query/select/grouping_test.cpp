// Grouping and aggregates over the general road: key order, NULL and NaN
// groups, collations, positions and aliases, HAVING, DISTINCT.
#include <gtest/gtest.h>

#include <cmath>

#include "select_fixture.hpp"

namespace dz::sql::select_test {
namespace {

using Strings = std::vector<std::string>;

class Grouping : public ::testing::Test {
 protected:
  void SetUp() override {
    db.create_table("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER, r REAL, s TEXT COLLATE NOCASE, b TEXT)",
                    {{I(1), I(3), R(NAN), T("a"), T("p")},
                     {I(2), N(), R(1.5), T("A"), T("q")},
                     {I(3), I(1), R(NAN), T("b"), T("p")},
                     {I(4), I(3), N(), T("B"), T("q")},
                     {I(5), N(), R(-2.0), T("a"), T("p")}});
    db.create_table("CREATE TABLE empty (id INTEGER PRIMARY KEY, x INTEGER)");
  }
  SelectFixture db;
};

TEST_F(Grouping, QueriesAndTheirRows) {
  struct Case {
    const char* sql;
    Strings rows;
  } cases[] = {
      {"SELECT x, count(*) FROM t GROUP BY x", {"NULL|2", "1|1", "3|2"}},
      {"SELECT r, count(*) FROM t GROUP BY r", {"NULL|1", "-2.0|1", "1.5|1", "NaN|2"}},
      {"SELECT s, count(*) FROM t GROUP BY s", {"a|3", "b|2"}},
      {"SELECT b, count(*), sum(x), min(id), max(id) FROM t GROUP BY 1", {"p|3|4|1|5", "q|2|3|2|4"}},
      {"SELECT x AS k, count(*) FROM t GROUP BY k ORDER BY k DESC", {"3|2", "1|1", "NULL|2"}},
      {"SELECT b, sum(id) AS total FROM t GROUP BY b HAVING total > 6", {"p|9"}},
      {"SELECT b FROM t GROUP BY b HAVING count(*) = 2", {"q"}},
      {"SELECT id FROM t GROUP BY b", {"1", "2"}},
      {"SELECT DISTINCT count(*) FROM t GROUP BY x", {"2", "1"}},
      {"SELECT count(*), sum(x), min(s), max(s), count(x), avg(id) FROM t", {"5|7|a|b|3|3.0"}},
      {"SELECT count(*), sum(x) FROM empty", {"0|NULL"}},
      {"SELECT x, count(*) FROM empty GROUP BY x", {}},
      {"SELECT count(DISTINCT s), count(DISTINCT b) FROM t", {"2|2"}},
      {"SELECT b, count(*) FILTER (WHERE x IS NULL) FROM t GROUP BY b", {"p|1", "q|1"}},
      {"SELECT b FROM t GROUP BY b ORDER BY sum(id) DESC", {"p", "q"}},
      {"SELECT b, count(*) FROM t GROUP BY b ORDER BY 2 LIMIT 1", {"q|2"}},
      {"SELECT b, count(*) FROM t GROUP BY b LIMIT 1 OFFSET 1", {"q|2"}},
      {"SELECT DISTINCT s FROM t", {"a", "b"}},
      {"SELECT DISTINCT s, b FROM t ORDER BY b DESC, s", {"A|q", "B|q", "a|p", "b|p"}},
  };
  for (const Case& c : cases) EXPECT_EQ(render(db.rows(c.sql)), c.rows) << c.sql;
}

TEST_F(Grouping, Errors) {
  struct Case {
    const char* sql;
    const char* error;
  } cases[] = {
      {"SELECT x, count(*) FROM t GROUP BY 3", "invalid value: GROUP BY position 3 out of range"},
      {"SELECT x, count(*) FROM t GROUP BY 0", "invalid value: GROUP BY position 0 out of range"},
      {"SELECT *, count(*) FROM t", "unsupported: SELECT * with GROUP BY"},
      {"SELECT x FROM empty GROUP BY nosuch", "column 'nosuch' not found"},
      {"SELECT x FROM empty GROUP BY x HAVING nosuch > 1", "column 'nosuch' not found"},
      {"SELECT sum(s) FROM t GROUP BY b", "type mismatch: expected numeric, got TEXT"},
  };
  for (const Case& c : cases) EXPECT_EQ(db.error(c.sql), c.error) << c.sql;
}

}  // namespace
}  // namespace dz::sql::select_test
