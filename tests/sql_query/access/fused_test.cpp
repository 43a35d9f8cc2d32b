// The fused operators against the general SELECT pipeline over the same
// rows: random tables (NULLs, ties, rows predating an added column), the
// shapes each operator takes, equal results (in order where the statement
// orders them).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <algorithm>
#include <random>

#include "access_fixture.hpp"
#include "sql/access/execute_access_path.hpp"
#include "sql/access/fused_drivers.hpp"
#include "sql/parser/debug_render.hpp"
#include "sql/select/pipeline.hpp"

namespace dz::sql {
namespace {

using namespace access_testing;

std::vector<std::string> rendered(const QueryResult& q, bool sorted) {
  std::vector<std::string> out;
  for (const Row& r : q.rows) {
    std::string s;
    for (const Value& v : r) s += debug_string(v) + "|";
    out.push_back(std::move(s));
  }
  if (sorted) std::sort(out.begin(), out.end());
  return out;
}

// The general pipeline over every row in key order. A sorted statement
// is sorted in full (a stable sort: ties stay in key order) and cut after.
Result<QueryResult, SqlError> general(txn::ReadTxn& r, const TableSchema& t, const SelectStmt& s) {
  AccessRows all = DZ_TRY(execute_access_path(r, t, nullptr, std::nullopt, path::FullScan{}, nullptr));
  if (s.order_by.empty() || !s.group_by.empty()) {
    const PipelineInput in{t.columns, s, t.columns.size(), nullptr, nullptr, false};
    return run_select_pipeline(std::move(all.rows), in);
  }
  SelectStmt whole = s;
  whole.limit.reset();
  whole.offset.reset();
  const PipelineInput in{t.columns, whole, t.columns.size(), nullptr, nullptr, false};
  QueryResult q = DZ_TRY(run_select_pipeline(std::move(all.rows), in));
  DZ_CHECK(offset_then_limit(q.rows, s.limit, s.offset, nullptr));
  return q;
}

struct FusedFixture {
  AccessDb db;
  TableSchema t;

  explicit FusedFixture(uint64_t seed) {
    std::mt19937_64 rng(seed);
    t = make_table("t",
                   {column("id", ValueKind::Integer, false), column("a", ValueKind::Integer),
                    collated(column("b", ValueKind::Text), Collation::NoCase), column("c", ValueKind::Real),
                    column("g", ValueKind::Integer)},
                   {0});
    auto row = [&](int64_t id) {
      return Row{Value::integer(id), rng() % 6 == 0 ? Value() : Value::integer(static_cast<int64_t>(rng() % 9) - 2),
                 rng() % 6 == 0 ? Value() : Value::text(std::vector<std::string>{"a", "A", "b", "B", "c"}[rng() % 5]),
                 rng() % 6 == 0 ? Value() : Value::real(static_cast<double>(rng() % 7) / 2),
                 rng() % 5 == 0 ? Value() : Value::integer(static_cast<int64_t>(rng() % 5))};
    };
    std::vector<Row> first, second;
    for (int64_t id = 1; id <= 300; ++id) (id <= 150 ? first : second).push_back(row(id));
    db.create(t, first);
    t = add_column(t, with_default(column("g2", ValueKind::Integer), "7"));
    for (Row& r : second) r.push_back(rng() % 4 == 0 ? Value() : Value::integer(static_cast<int64_t>(rng() % 3)));
    db.append_rows(t, second);
  }
};

TEST(FusedOperators, EqualTheGeneralPipeline) {
  const uint64_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  FusedFixture f(seed);
  struct Case {
    const char* sql;
    size_t plan;  // FusedPlan index expected (7: TOPK SCAN)
    bool ordered;
  } cases[] = {
      {"SELECT COUNT(*) FROM t", 2, true},
      {"SELECT COUNT(*) AS n FROM t LIMIT 0", 2, true},
      {"SELECT COUNT(*) FROM t OFFSET 1", 2, true},
      {"SELECT COUNT(*) FROM t WHERE c > 1", 3, true},
      {"SELECT COUNT(*) FROM t WHERE a BETWEEN 0 AND 3", 3, true},
      {"SELECT COUNT(a), SUM(a), MIN(b), MAX(b), MAX(c), AVG(c) FROM t", 3, true},
      {"SELECT COUNT(g2), SUM(g2), MIN(g2), MAX(g2), AVG(g2) FROM t WHERE a > 1", 3, true},
      {"SELECT SUM(id) FROM t LIMIT 0", 3, true},
      {"SELECT g, COUNT(*), SUM(a), MAX(c), MIN(b) FROM t GROUP BY g", 4, false},
      {"SELECT g2, COUNT(*), AVG(c) FROM t GROUP BY g2", 4, false},
      {"SELECT g, COUNT(*) FROM t WHERE a > 1 GROUP BY g ORDER BY 2 DESC, 1", 4, true},
      {"SELECT COUNT(*), g FROM t GROUP BY g ORDER BY g DESC", 4, true},
      {"SELECT id, SUM(a) FROM t GROUP BY id ORDER BY 2", 4, true},
      {"SELECT * FROM t ORDER BY c DESC LIMIT 7", 7, true},
      {"SELECT * FROM t ORDER BY c LIMIT 9 OFFSET 4", 7, true},
      {"SELECT id, b FROM t ORDER BY b NULLS LAST LIMIT 12", 7, true},
      {"SELECT * FROM t WHERE a > 2 ORDER BY g2 DESC NULLS FIRST LIMIT 5 OFFSET 2", 7, true},
      {"SELECT * FROM t ORDER BY id LIMIT 6 OFFSET 3", 7, true},
      {"SELECT * FROM t ORDER BY 4 LIMIT 3", 7, true},
      {"SELECT * FROM t ORDER BY c LIMIT 0", 7, true},
  };
  txn::ReadTxn r = f.db.read();
  ReadScanSource source(r);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const SelectStmt s = parse_select(c.sql);
    auto plan = choose_fused_strategy(s, f.t, nullptr);
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_EQ(plan->index(), c.plan);
    auto fused = execute_fused_plan(source, *plan, s, f.t);
    ASSERT_TRUE(fused) << fused.error().display();
    ASSERT_TRUE(fused->has_value());
    auto want = general(r, f.t, s);
    ASSERT_TRUE(want) << want.error().display();
    EXPECT_EQ((*fused)->columns, want->columns);
    EXPECT_EQ(rendered(**fused, !c.ordered), rendered(*want, !c.ordered));
  }
}

TEST(FusedOperators, DistinctScanKeepsFirstAppearances) {
  FusedFixture f(7);
  txn::ReadTxn r = f.db.read();
  ReadScanSource source(r);
  for (const char* sql : {"SELECT DISTINCT g FROM t", "SELECT DISTINCT b, g2 FROM t LIMIT 4 OFFSET 1",
                          "SELECT DISTINCT b FROM t", "SELECT DISTINCT id, g FROM t LIMIT -1"}) {
    SCOPED_TRACE(sql);
    const SelectStmt s = parse_select(sql);
    auto got = execute_simple_scan_select(source, s, f.t);
    ASSERT_TRUE(got && got->has_value());
    auto want = general(r, f.t, s);
    ASSERT_TRUE(want) << want.error().display();
    EXPECT_EQ((*got)->columns, want->columns);
    EXPECT_EQ(rendered(**got, false), rendered(*want, false));
  }
  for (const char* sql : {"SELECT g FROM t", "SELECT DISTINCT g FROM t WHERE a = 1", "SELECT DISTINCT g FROM t ORDER BY g",
                          "SELECT DISTINCT g + 1 FROM t", "SELECT DISTINCT * FROM t"}) {
    auto got = execute_simple_scan_select(source, parse_select(sql), f.t);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value()) << sql;
  }
}

TEST(FusedOperators, ChoiceErrorsAndDeclines) {
  FusedFixture f(3);
  struct Case {
    const char* sql;
    const char* error;  // empty: the plan index below
    size_t plan;
  } cases[] = {
      {"SELECT a FROM t ORDER BY 9", "invalid value: ORDER BY position 9 out of range", 0},
      {"SELECT COUNT(*) FROM t ORDER BY 2", "invalid value: ORDER BY position 2 out of range", 0},
      {"SELECT * FROM t WHERE c > 1 ORDER BY c LIMIT 'x'", "type mismatch: expected INTEGER, got TEXT", 0},
      {"SELECT COUNT(*), COUNT(*) FROM t", "", 3},
      {"SELECT SUM(a + 1) FROM t", "", 0},
      {"SELECT MIN(b COLLATE NOCASE) FROM t", "", 0},
      {"SELECT g, COUNT(*) FROM t GROUP BY g LIMIT 5", "", 0},
      {"SELECT g, COUNT(*) FROM t WHERE a BETWEEN 1 AND 2 GROUP BY g", "", 0},
      {"SELECT b, COUNT(*) FROM t GROUP BY b", "", 0},
      {"SELECT * FROM t WHERE a > 1 AND b = 'x' ORDER BY c LIMIT 3", "", 0},
      {"SELECT * FROM t LIMIT 10 OFFSET 5", "", 1},
      {"SELECT * FROM t WHERE b LIKE 'a%' ORDER BY id LIMIT 10", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto plan = choose_fused_strategy(parse_select(c.sql), f.t, nullptr);
    if (*c.error != 0) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_EQ(plan->index(), c.plan);
  }
  auto n = choose_fused_strategy(parse_select("SELECT * FROM t LIMIT 9223372036854775807 OFFSET 10"), f.t, nullptr);
  ASSERT_TRUE(n && n->index() == 1);
  EXPECT_EQ(std::get<fused::KeyOrderLimit>(*n).rows, 9223372036854775817ull);
}

}  // namespace
}  // namespace dz::sql
