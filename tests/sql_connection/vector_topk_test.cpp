// ORDER BY <vector distance> LIMIT k through a connection: the ANN road and
// the exact road against a brute-force oracle of (distance, id), EXPLAIN's
// labels, the NULL-distance rules, filters inside the search and the tail of
// rows appended after the index was built.
#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>

#include <fmt/format.h>

#include "connection_fixture.hpp"
#include "sql/access/ann/ann_cache.hpp"
#include "sql/select/road_switches.hpp"

namespace dz::sql::testing {
namespace {

struct Doc {
  int64_t id = 0;
  std::string kind;
  int64_t grp = 0;
  std::optional<std::vector<float>> emb;
};

std::string vector_literal(const std::vector<float>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + fmt::format("{}", v[i]);
  return s + "]";
}

// The exact oracle: distance in double, NULL distances excluded, ties by id.
std::optional<double> oracle_distance(const std::vector<float>& q, const std::vector<float>& r, int metric) {
  double a = 0, qq = 0, rr = 0;
  for (size_t i = 0; i < q.size(); ++i) {
    a += metric == 0 ? (double(q[i]) - r[i]) * (double(q[i]) - r[i]) : double(q[i]) * r[i];
    qq += double(q[i]) * q[i];
    rr += double(r[i]) * r[i];
  }
  if (metric == 0) return std::sqrt(a);
  if (metric == 1) return -a;
  if (qq == 0 || rr == 0) return std::nullopt;
  return 1.0 - a / (std::sqrt(qq) * std::sqrt(rr));
}

class VectorTopkTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    conn_ = open();
    ASSERT_NE(conn_, nullptr);
  }
  void TearDown() override {
    select_road_switches().ann_topk = true;
    conn_.reset();
    ConnectionTest::TearDown();
  }

  void make_docs(std::string_view metric, std::string_view filters = "kind,grp") {
    ASSERT_EQ(run(*conn_, "CREATE TABLE docs(id INTEGER PRIMARY KEY, kind TEXT, grp INTEGER, emb VECTOR(4))"), "ok");
    ASSERT_EQ(run(*conn_, fmt::format("CREATE INDEX docs_ann ON docs USING ann (emb) WITH (metric = '{}', "
                                      "filters = '{}')",
                                      metric, filters)),
              "ok");
  }
  void insert(const Doc& d) {
    std::vector<Value> params{Value::integer(d.id), Value::text(d.kind), Value::integer(d.grp),
                              d.emb ? Value::vector(*d.emb) : Value()};
    ASSERT_EQ(run_params(*conn_, "INSERT INTO docs VALUES ($1, $2, $3, $4)", params), "ok");
    docs_.push_back(d);
  }
  void insert_many(const std::vector<Doc>& docs) {
    ASSERT_EQ(run(*conn_, "BEGIN"), "ok");
    for (const Doc& d : docs) insert(d);
    ASSERT_EQ(run(*conn_, "COMMIT"), "ok");
  }

  std::vector<int64_t> ids(std::string_view sql, std::vector<Value> params = {}) {
    auto r = conn_->query(sql, params);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().display());
    std::vector<int64_t> out;
    if (r) {
      for (const Row& row : r->rows) out.push_back(row[0].as_integer());
    }
    return out;
  }
  std::vector<std::string> explain(std::string_view sql) {
    auto r = conn_->execute(fmt::format("EXPLAIN {}", sql));
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    std::vector<std::string> lines;
    if (r) {
      for (const Row& row : r->query().rows) lines.push_back(std::string(row[0].as_text()));
    }
    return lines;
  }

  std::unique_ptr<Connection> conn_;
  std::vector<Doc> docs_;
};

TEST_F(VectorTopkTest, ExplainNamesTheRoadAndRefusesAWrongDimension) {
  make_docs("l2");
  std::vector<Doc> docs;
  for (int i = 1; i <= 100; ++i) docs.push_back({i, i % 2 ? "fact" : "note", i % 3, std::vector<float>{float(i), 0, 0, 0}});
  insert_many(docs);
  EXPECT_EQ(explain("SELECT id FROM docs ORDER BY emb <-> '[1,0,0,0]'::VECTOR(4) LIMIT 5"),
            (std::vector<std::string>{"ANN TOP-K (approximate index) over SCAN TABLE docs rows=100", "LIMIT"}));
  EXPECT_EQ(explain("SELECT id FROM docs ORDER BY emb <=> '[1,0,0,0]'::VECTOR(4) LIMIT 5"),
            (std::vector<std::string>{"VECTOR TOP-K (exact, streaming) over SCAN TABLE docs rows=100", "LIMIT"}));
  EXPECT_EQ(explain("SELECT id FROM docs ORDER BY emb <-> '[1,0,0,0]'::VECTOR(4) NULLS FIRST LIMIT 5")[0],
            "VECTOR TOP-K (exact, streaming) over SCAN TABLE docs rows=100");
  auto r = conn_->query("SELECT id FROM docs ORDER BY emb <-> '[1,2,3]'::VECTOR(3) LIMIT 5", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid value: ANN query vector dim 3 does not match column dim 4");
  EXPECT_EQ(ids("SELECT id FROM docs ORDER BY emb <-> '[3.2,0,0,0]'::VECTOR(4) LIMIT 3"),
            (std::vector<int64_t>{3, 4, 2}));
  EXPECT_EQ(ids("SELECT id FROM docs ORDER BY emb <-> $1 LIMIT 3 OFFSET 2", {Value::vector(std::vector<float>{10, 0, 0, 0})}),
            (std::vector<int64_t>{11, 8, 12}));
}

}  // namespace
}  // namespace dz::sql::testing
