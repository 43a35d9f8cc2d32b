// Grouping folded into an INTEGER key join gives exactly what the general
// executor gives on random data: the same groups in the same order, the
// same REAL sums to the last bit, the same first rows for bare columns and
// the same errors (INTEGER overflow, SUM of text), with NULL keys and
// values, duplicate dimension keys and filters on either side. The counter
// shows which statements the fold answered.
#include <cmath>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "sql/compiled/compiled_join.hpp"
#include "sql/select/road_switches.hpp"
#include "sql_compiled/compiled_fixture.hpp"

namespace dz::sql::testing {
namespace {

// Rows in order, REALs to the last bit.
std::string exact(const Result<ExecutionResult, SqlError>& r) {
  if (!r) return "error: " + r.error().display();
  if (!r->is_query()) return "not a query";
  std::string out;
  for (const std::string& c : r->query().columns) out += c + "|";
  out += "\n";
  for (const Row& row : r->query().rows) {
    for (const Value& v : row) {
      out += std::to_string(static_cast<int>(v.kind())) + ":";
      if (v.is(ValueKind::Real)) {
        out += fmt::format("{:a}", v.as_real());
      } else if (v.is(ValueKind::Integer)) {
        out += std::to_string(v.as_integer());
      } else if (v.is(ValueKind::Text)) {
        out += std::string(v.as_text());
      }
      out += "|";
    }
    out += "\n";
  }
  return out;
}

struct FoldOn {
  ~FoldOn() { select_road_switches().join_group_fold = true; }
};

class JoinGroupFoldTest : public UncachedCompiledTest {};

TEST_F(JoinGroupFoldTest, FoldedGroupsEqualTheGeneralExecutors) {
  FoldOn restore;
  const uint32_t seed =
      std::getenv("DZ_SEED") ? static_cast<uint32_t>(std::stoul(std::getenv("DZ_SEED"))) : 0x6a0f01du;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  auto maybe_null = [&](const std::string& v) { return rng() % 7 == 0 ? std::string("NULL") : v; };
  auto real = [&]() { return fmt::format("{:.3f}", static_cast<double>(rng() % 2000000) / 1000.0 - 300.0); };

  // `walks`: folded straight from the driving table's walk, not from its
  // rows read first.
  struct Query {
    const char* sql;
    bool folds;
    bool walks;
  };
  const Query queries[] = {
      {"SELECT d.region, count(*), sum(f.v) FROM f JOIN d ON f.k = d.id WHERE f.v > $1 GROUP BY d.region", true, true},
      {"SELECT d.region, count(f.v), avg(f.v), min(f.v), max(f.v) FROM f JOIN d ON f.k = d.id GROUP BY 1", true, true},
      {"SELECT d.name, sum(f.n), count(d.r), min(f.s), max(f.s) FROM f JOIN d ON d.id = f.k GROUP BY d.name", true, true},
      {"SELECT f.s, d.region, sum(f.v), avg(d.r) FROM f JOIN d ON f.k = d.id WHERE f.n > $1 GROUP BY f.s, "
       "d.region",
       true, true},
      {"SELECT d.region AS reg, f.id, sum(d.r) FROM f LEFT JOIN d ON f.k = d.id GROUP BY reg LIMIT 3 OFFSET 1", true, true},
      {"SELECT count(*), sum(f.v), max(d.name), d.region FROM f JOIN d ON f.k = d.k2 WHERE f.v < $1", true, true},
      {"SELECT d.region, sum(f.big) FROM f JOIN d ON f.k = d.id GROUP BY d.region", true, true},
      {"SELECT d.region, sum(d.name) FROM f JOIN d ON f.k = d.id GROUP BY d.region", true, true},
      {"SELECT d.k2, count(*), sum(f.v) FROM f JOIN d ON f.k = d.k2 GROUP BY d.k2", true, true},
      {"SELECT f.w, d.region, sum(f.w), count(f.w) FROM f JOIN d ON f.k = d.id WHERE f.w > 0 GROUP BY 1, 2", true,
       true},
      {"SELECT d.region, count(*), min(f.s) FROM f AS x JOIN d ON x.k = d.id WHERE x.s = 'a' GROUP BY d.region",
       false, false},
      {"SELECT d.region, count(*), min(f.s) FROM f JOIN d ON f.k = d.id WHERE f.s = 'a' AND (f.v >= $1 OR "
       "f.n IS NULL) GROUP BY d.region",
       true, true},
      {"SELECT d.region, count(*), max(x.s) FROM f AS x JOIN d ON x.k = d.id WHERE X.s >= 'b' AND k IS NOT NULL "
       "GROUP BY d.region",
       true, true},
      {"SELECT d.region, sum(f.v), count(*) FROM f JOIN d ON f.k = d.id WHERE f.id < $1 GROUP BY d.region", true,
       false},
      {"SELECT e.region, sum(f.v), min(d.name) FROM f JOIN d ON f.k = d.id JOIN d AS e ON d.k2 = e.id GROUP BY "
       "e.region",
       true, false},
      // Shapes the fold leaves to the pipeline.
      {"SELECT d.region, count(*) FROM f JOIN d ON f.k = d.id WHERE d.r > 1 GROUP BY d.region", false, false},
      {"SELECT d.region, sum(f.v) FROM f JOIN d ON f.k = d.id GROUP BY d.region HAVING count(*) > 2", false, false},
      {"SELECT d.region, sum(f.v) FROM f JOIN d ON f.k = d.id GROUP BY d.region ORDER BY 2 DESC", false, false},
      {"SELECT d.region, count(DISTINCT f.s) FROM f JOIN d ON f.k = d.id GROUP BY d.region", false, false},
      {"SELECT d.region, sum(f.v) + 1 FROM f JOIN d ON f.k = d.id GROUP BY d.region", false, false},
  };
  size_t folded = 0;
  for (int round = 0; round < 3; ++round) {
    exec("DROP TABLE IF EXISTS f");
    exec("DROP TABLE IF EXISTS d");
    exec("CREATE TABLE f (id INTEGER PRIMARY KEY, k INTEGER, v REAL, n INTEGER, s TEXT COLLATE NOCASE, big INTEGER)");
    exec("CREATE TABLE d (id INTEGER PRIMARY KEY, k2 INTEGER, region INTEGER, r REAL, name TEXT)");
    const int dims = 3 + static_cast<int>(rng() % 12);
    for (int i = 0; i < dims; ++i) {
      exec(fmt::format("INSERT INTO d VALUES ({}, {}, {}, {}, {})", i, maybe_null(std::to_string(rng() % 5)),
                       maybe_null(std::to_string(rng() % 4)), maybe_null(real()),
                       maybe_null(fmt::format("'n{}'", rng() % 3))));
    }
    const char* texts[] = {"'a'", "'A'", "'b'", "'B '", "''"};
    const int facts = 50 + static_cast<int>(rng() % 400);
    for (int i = 0; i < facts; ++i) {
      // Rows of the first half predate the column w and read its DEFAULT.
      if (i == facts / 2) exec("ALTER TABLE f ADD COLUMN w INTEGER DEFAULT 7");
      // Keys beyond the dimension's ids find no match.
      const int64_t big = round == 1 ? INT64_MAX - static_cast<int64_t>(rng() % 5) : static_cast<int64_t>(rng() % 9);
      exec(fmt::format("INSERT INTO f VALUES ({}, {}, {}, {}, {}, {}{})", i,
                       maybe_null(std::to_string(rng() % (dims + 3))), maybe_null(real()),
                       maybe_null(std::to_string(static_cast<int64_t>(rng() % 2000) - 1000)),
                       maybe_null(texts[rng() % 5]), big,
                       i < facts / 2 ? std::string() : ", " + maybe_null(std::to_string(rng() % 3))));
    }
    for (const Query& q : queries) {
      for (int run = 0; run < 2; ++run) {
        const std::string sql = q.sql;
        std::vector<Value> params;
        if (sql.find("f.n > $1") != std::string::npos) {
          params.push_back(Value::integer(static_cast<int64_t>(rng() % 1600) - 800));
        } else if (sql.find("$1") != std::string::npos) {
          params.push_back(Value::real(static_cast<double>(rng() % 1400) - 300.0));
        }
        const std::string general = exact(plain_->execute_params(sql, params));
        select_road_switches().join_group_fold = false;
        const std::string unfolded = exact(compiled_->execute_params(sql, params));
        select_road_switches().join_group_fold = true;
        const uint64_t before = read(compiled_counters().join_group_folds);
        const uint64_t walks_before = read(compiled_counters().join_group_walks);
        const std::string fast = exact(compiled_->execute_params(sql, params));
        const bool took = read(compiled_counters().join_group_folds) > before;
        const bool walked = read(compiled_counters().join_group_walks) > walks_before;
        EXPECT_EQ(fast, general) << sql;
        EXPECT_EQ(unfolded, general) << sql;
        // A value that does not fold (SUM of text) sends the statement back
        // to the pipeline, which reports the error.
        if (sql.find("sum(d.name)") == std::string::npos) {
          EXPECT_EQ(took, q.folds) << sql;
          EXPECT_EQ(walked, q.walks) << sql;
        } else {
          EXPECT_FALSE(took && general.starts_with("error")) << sql;
        }
        folded += took ? 1 : 0;
      }
    }
  }
  EXPECT_GT(folded, 0u);
}

}  // namespace
}  // namespace dz::sql::testing
