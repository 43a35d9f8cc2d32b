// The residual WHERE of an ANN top-k tested on the stored bytes (comparisons
// with parameters and literals, BETWEEN, IS [NOT] NULL and ORs of those)
// against the general evaluator of the exact road, on seeded rows with NULLs,
// edge values, cells older than an added column and conditions the bytes
// cannot answer: the same rows, values and distances in the same order.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "connection_fixture.hpp"
#include "sql/access/scan_filter.hpp"
#include "sql/select/road_switches.hpp"

namespace dz::sql::testing {
namespace {

class AnnResidualTest : public ConnectionTest {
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

  // The column names and every cell of every row, in order, or the error's
  // display text.
  std::string outcome(const std::string& sql, const std::vector<Value>& params) {
    auto r = conn_->query(sql, params);
    if (!r) return "error: " + r.error().display();
    std::string out;
    for (const std::string& name : r->columns) out += name + "|";
    out += "\n";
    for (const Row& row : r->rows) {
      for (const Value& v : row) {
        if (v.is_null()) {
          out += "NULL";
        } else if (v.is(ValueKind::Real)) {
          out += fmt::format("{:a}", v.as_real());
        } else if (v.is(ValueKind::Integer)) {
          out += std::to_string(v.as_integer());
        } else if (v.is(ValueKind::Timestamp)) {
          out += "ts" + std::to_string(v.as_timestamp());
        } else if (v.is(ValueKind::Text)) {
          out += "'" + std::string(v.as_text()) + "'";
        } else {
          out += "?";
        }
        out += ",";
      }
      out += "\n";
    }
    return out;
  }

  std::unique_ptr<Connection> conn_;
};

TEST_F(AnnResidualTest, StoredByteResidualEqualsTheGeneralEvaluator) {
  const uint32_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261216u);
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  ASSERT_EQ(run(*conn_, "CREATE TABLE t(id INTEGER PRIMARY KEY, grp INTEGER NOT NULL, ts TIMESTAMP, score REAL, "
                        "label TEXT, n INTEGER, emb VECTOR(4))"),
            "ok");
  ASSERT_EQ(run(*conn_, "CREATE INDEX t_l2 ON t USING ann (emb) WITH (metric = 'l2', filters = 'grp')"), "ok");
  ASSERT_EQ(run(*conn_, "CREATE INDEX t_ip ON t USING ann (emb) WITH (metric = 'inner', filters = 'grp')"), "ok");
  constexpr int64_t kPivot = 1'700'000'000'000'000;
  const int64_t timestamps[] = {kPivot - 1, kPivot, kPivot + 1, 0, -1, kPivot * 2};
  const double scores[] = {-0.0, 0.0, 0.5, 1.0, 2.0, -3.5, 1e300, -std::numeric_limits<double>::infinity()};
  const char* const labels[] = {"", "abc", "abd", "ab", "zz\u00e9", "ABC"};
  const int64_t ints[] = {0, 1, -1, 7, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
  int64_t next_id = 1;
  auto add_rows = [&](int count, bool with_extra) {
    ASSERT_EQ(run(*conn_, "BEGIN"), "ok");
    for (int i = 0; i < count; ++i) {
      auto pick = [&](auto& values) { return values[rng() % std::size(values)]; };
      std::vector<Value> p{Value::integer(next_id), Value::integer(int64_t(rng() % 3)),
                           rng() % 4 == 0 ? Value() : Value::timestamp(pick(timestamps)),
                           rng() % 5 == 0 ? Value() : Value::real(pick(scores)),
                           rng() % 5 == 0 ? Value() : Value::text(pick(labels)),
                           rng() % 5 == 0 ? Value() : Value::integer(pick(ints))};
      std::vector<float> v(4);
      for (float& x : v) x = float(int(rng() % 7) - 3);
      p.push_back(rng() % 10 == 0 ? Value() : Value::vector(v));
      std::string sql = "INSERT INTO t(id, grp, ts, score, label, n, emb";
      sql += with_extra ? ", extra) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)" : ") VALUES ($1, $2, $3, $4, $5, $6, $7)";
      if (with_extra) p.push_back(rng() % 3 == 0 ? Value() : Value::integer(pick(ints)));
      ASSERT_EQ(run_params(*conn_, sql, p), "ok");
      next_id += 1 + int64_t(rng() % 2);
    }
    ASSERT_EQ(run(*conn_, "COMMIT"), "ok");
  };
  add_rows(300, false);
  // Rows written before this lack the cell and read its DEFAULT.
  ASSERT_EQ(run(*conn_, "ALTER TABLE t ADD COLUMN extra INTEGER DEFAULT 7"), "ok");
  add_rows(200, true);

  struct Case {
    const char* where;  // after "grp = $2 AND "
    bool native;        // answered from the stored bytes
  };
  const Case cases[] = {
      {"(ts IS NULL OR ts > $3)", true},
      {"ts >= $3", true},
      {"$3 < ts", true},
      {"score BETWEEN 0.5 AND 2", true},
      {"score NOT BETWEEN 0 AND 1", true},
      {"(label IS NULL OR label < 'abc')", true},
      {"label = 'abc' AND n IS NOT NULL", true},
      {"(n > 0 OR score < 0 OR ts IS NULL)", true},
      {"n <> 7 AND (extra IS NULL OR extra >= 7)", true},
      {"extra = 7", true},
      {"score > 0.5", true},
      {"label LIKE 'ab%'", false},
      {"(ts IS NULL OR ts > $3) AND length(label) > 2", false},
      {"coalesce(n, 0) > 0", false},
  };
  static const char* const kOps[] = {"<->", "<#>"};
  for (const Case& c : cases) {
    for (int q = 0; q < 12; ++q) {
      std::vector<float> query(4);
      for (float& x : query) x = float(int(rng() % 7) - 3);
      const int64_t pivot = timestamps[rng() % std::size(timestamps)];
      std::vector<Value> params{Value::vector(query), Value::integer(int64_t(rng() % 3))};
      if (std::string_view(c.where).find("$3") != std::string_view::npos) params.push_back(Value::timestamp(pivot));
      const char* op = kOps[rng() % 2];
      const int64_t limit = 1 + int64_t(rng() % 60), offset = int64_t(rng() % 5);
      // Items that read the residual's columns, items that do not, a column
      // named twice and an item that is no bare column; with and without
      // rows lacking a distance.
      static const char* const kItems[] = {"id, emb {0} $1", "id, ts, label, extra, emb {0} $1 AS d",
                                           "label, id, emb {0} $1, label AS again, n", "id, n + 0, emb {0} $1"};
      const char* items = kItems[rng() % std::size(kItems)];
      const char* vectors = rng() % 2 ? " AND emb IS NOT NULL" : "";
      const std::string sql =
          fmt::format("SELECT {} FROM t WHERE grp = $2 AND {}{} ORDER BY emb {} $1 LIMIT {} OFFSET {}",
                      fmt::format(fmt::runtime(items), op), c.where, vectors, op, limit, offset);
      SCOPED_TRACE(sql);
      const uint64_t rejected_before = scan_filter_rejected_entries().load();
      const std::string ann = outcome(sql, params);
      const uint64_t rejected = scan_filter_rejected_entries().load() - rejected_before;
      if (!c.native) EXPECT_EQ(rejected, 0u);
      select_road_switches().ann_topk = false;
      const std::string exact = outcome(sql, params);
      select_road_switches().ann_topk = true;
      ASSERT_EQ(ann, exact);
      EXPECT_EQ(ann.find("error"), std::string::npos) << ann;
    }
  }
  // A selective condition is answered from the bytes: its rejections are
  // counted (none are for the general evaluator's conditions above).
  const uint64_t before = scan_filter_rejected_entries().load();
  ASSERT_NE(outcome("SELECT id FROM t WHERE grp = $2 AND ts = $3 ORDER BY emb <-> $1 LIMIT 5",
                    {Value::vector(std::vector<float>{1, 0, 0, 0}), Value::integer(1), Value::timestamp(kPivot)}),
            "");
  EXPECT_GT(scan_filter_rejected_entries().load() - before, 0u);
}

}  // namespace
}  // namespace dz::sql::testing
