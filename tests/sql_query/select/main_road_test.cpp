// The general road of one SELECT over a stored table or no FROM at all:
// WHERE, projection, ORDER BY, OFFSET and LIMIT, and the errors that must
// show even when no row reaches the evaluator.
#include <gtest/gtest.h>

#include "select_fixture.hpp"

namespace dz::sql::testing {
namespace {

using Strings = std::vector<std::string>;

class MainRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    db.create_table("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER, s TEXT)",
                    {{I(1), N(), T("b")}, {I(2), I(1), T("a")}, {I(3), N(), T("c")}, {I(4), I(0), T("d")}});
    db.create_table("CREATE TABLE e (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)");
  }
  SelectFixture db;
};

TEST_F(MainRoad, QueriesAndTheirRows) {
  struct Case {
    const char* sql;
    Strings rows;
  } cases[] = {
      {"SELECT 1 WHERE 0", {}},
      {"SELECT 1, 'x'", {"1|x"}},
      {"SELECT 2 WHERE 1", {"2"}},
      {"SELECT x FROM t ORDER BY x", {"NULL", "NULL", "0", "1"}},
      {"SELECT x FROM t ORDER BY x DESC", {"1", "0", "NULL", "NULL"}},
      {"SELECT x FROM t ORDER BY x DESC NULLS FIRST", {"NULL", "NULL", "1", "0"}},
      {"SELECT x FROM t ORDER BY x NULLS LAST", {"0", "1", "NULL", "NULL"}},
      {"SELECT id FROM t ORDER BY x, id DESC", {"3", "1", "4", "2"}},
      {"SELECT id FROM t WHERE x IS NOT NULL", {"2", "4"}},
      {"SELECT id FROM t WHERE x", {"2"}},
      {"SELECT id FROM t WHERE s", {"1", "2", "3", "4"}},
      {"SELECT id FROM t LIMIT -1", {}},
      {"SELECT id FROM t OFFSET -5", {"1", "2", "3", "4"}},
      {"SELECT id FROM t ORDER BY id LIMIT 2 OFFSET 1", {"2", "3"}},
      {"SELECT id FROM t ORDER BY id DESC LIMIT 0", {}},
      {"SELECT id FROM t ORDER BY id OFFSET 10", {}},
      {"SELECT s, id FROM t ORDER BY 1 LIMIT 3", {"a|2", "b|1", "c|3"}},
      {"SELECT id * 10 AS k FROM t ORDER BY k DESC LIMIT 2", {"40|", "30|"}},
      {"SELECT *, id + 1 FROM t WHERE id = 2", {"2|1|a|3"}},
      {"SELECT t.s, t.id FROM t WHERE id = 1", {"b|1"}},
      {"SELECT s AS z, s FROM t WHERE id = 3", {"c|c"}},
      {"SELECT id FROM T WHERE ID = 4", {"4"}},
  };
  for (const Case& c : cases) {
    Strings expected = c.rows;
    for (std::string& e : expected) {
      if (!e.empty() && e.back() == '|') e.pop_back();
    }
    EXPECT_EQ(render(db.rows(c.sql)), expected) << c.sql;
  }
}

TEST_F(MainRoad, ErrorsAlsoOverEmptyTables) {
  struct Case {
    const char* sql;
    const char* error;
  } cases[] = {
      {"SELECT a, b FROM e ORDER BY 3", "invalid value: ORDER BY position 3 out of range"},
      {"SELECT x, s FROM t ORDER BY 3", "invalid value: ORDER BY position 3 out of range"},
      {"SELECT id FROM t LIMIT NULL", "type mismatch: expected INTEGER, got NULL"},
      {"SELECT id FROM t LIMIT 'a'", "type mismatch: expected INTEGER, got TEXT"},
      {"SELECT nosuch FROM e", "column 'nosuch' not found"},
      {"SELECT a FROM e WHERE nosuch = 1", "column 'nosuch' not found"},
      {"SELECT a FROM e ORDER BY nosuch", "column 'nosuch' not found"},
      {"SELECT * FROM e GROUP BY a", "unsupported: SELECT * with GROUP BY"},
      {"SELECT a FROM nothere", "table 'nothere' not found"},
      {"SELECT a FROM e GROUP BY 3", "invalid value: GROUP BY position 3 out of range"},
      {"SELECT *, count(*) OVER () FROM e GROUP BY a", "unsupported: SELECT * with GROUP BY"},
  };
  for (const Case& c : cases) EXPECT_EQ(db.error(c.sql), c.error) << c.sql;
}

TEST_F(MainRoad, ColumnNamesOfTheResult) {
  auto r = db.query("SELECT id AS k, x + 1, * FROM t WHERE 0");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->columns, (Strings{"k", "x + 1", "id", "x", "s"}));
  EXPECT_TRUE(r->rows.empty());
}

}  // namespace
}  // namespace dz::sql::testing
