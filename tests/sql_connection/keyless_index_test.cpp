// Secondary indexes of tables without a primary key point at the hidden row
// key: searches through them find every row, whether the index was built over
// existing rows or kept up by inserts.
#include <algorithm>

#include "connection_fixture.hpp"

namespace dz::sql::testing {
namespace {

struct KeylessCase {
  const char* index;
  const char* query;  // selects a, through the index
  std::vector<int64_t> expected;
};

class KeylessIndexTest : public ConnectionTest, public ::testing::WithParamInterface<KeylessCase> {
 protected:
  std::vector<int64_t> select_a(Connection& c, const std::string& sql) {
    auto r = c.query(sql, {});
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().display());
    std::vector<int64_t> out;
    if (r) {
      for (const auto& row : r->rows) out.push_back(row[0].as_integer());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string plan(Connection& c, const std::string& sql) {
    auto r = c.query("EXPLAIN " + sql, {});
    if (!r) return r.error().display();
    return r->rows.empty() ? "" : std::string(r->rows[0][0].as_text());
  }
  void insert_rows(Connection& c, int from, int to) {
    for (int a = from; a <= to; ++a) {
      ASSERT_EQ(run_params(c, "INSERT INTO t VALUES ($1, $2)",
                           {Value::integer(a), Value::text(a % 3 == 0 ? "x" : "y")}),
                "ok");
    }
  }
};

TEST_P(KeylessIndexTest, FindsRowsWrittenBeforeAndAfterTheBuild) {
  const KeylessCase& k = GetParam();
  auto c = open();
  ASSERT_EQ(run(*c, "CREATE TABLE t(a INTEGER, b TEXT)"), "ok");
  insert_rows(*c, 1, 6);
  ASSERT_EQ(run(*c, k.index), "ok");
  insert_rows(*c, 7, 12);
  EXPECT_NE(plan(*c, k.query).find("USING INDEX"), std::string::npos) << plan(*c, k.query);
  EXPECT_EQ(select_a(*c, k.query), k.expected) << k.index;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, KeylessIndexTest,
    ::testing::Values(
        KeylessCase{"CREATE INDEX ib ON t(b)", "SELECT a FROM t WHERE b = 'x'", {3, 6, 9, 12}},
        KeylessCase{"CREATE INDEX ib ON t(b)", "SELECT a FROM t WHERE b >= 'x' AND b < 'y'", {3, 6, 9, 12}},
        KeylessCase{"CREATE UNIQUE INDEX ua ON t(a)", "SELECT a FROM t WHERE a = 7", {7}},
        KeylessCase{"CREATE UNIQUE INDEX ua ON t(a)", "SELECT a FROM t WHERE a = 2", {2}},
        KeylessCase{"CREATE INDEX iba ON t(b, a)", "SELECT a FROM t WHERE b = 'y' AND a > 8", {10, 11}},
        KeylessCase{"CREATE INDEX ip ON t(a) WHERE b = 'x'", "SELECT a FROM t WHERE a > 4 AND b = 'x'", {6, 9, 12}}));

}  // namespace
}  // namespace dz::sql::testing
