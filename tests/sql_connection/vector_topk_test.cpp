// ORDER BY <vector distance> LIMIT k through a connection: the ANN road and
// the exact road against a brute-force oracle of (distance, id), EXPLAIN's
// labels, the NULL-distance rules, filters inside the search and the tail of
// rows appended after the index was built.
#include <cstdlib>
#include <string>
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "connection_fixture.hpp"
#include "sql/access/ann/ann_cache.hpp"
#include "sql/connection/read_budget.hpp"
#include "sql/select/road_switches.hpp"
#include "sql/types/value_hash.hpp"
#include "vector/orvex/walk_counts.hpp"

namespace dz::sql::testing {
namespace {

struct Doc {
  int64_t id = 0;
  std::string kind;
  int64_t grp = 0;
  std::optional<std::vector<float>> emb;
};

// The exact oracle: distance in double (none when it is NULL), ties by id.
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

  std::vector<std::string> explain_with(std::string_view sql, std::vector<Value> params) {
    auto r = conn_->execute_params(fmt::format("EXPLAIN {}", sql), params);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    std::vector<std::string> lines;
    if (r) {
      for (const Row& row : r->query().rows) lines.push_back(std::string(row[0].as_text()));
    }
    return lines.empty() ? std::vector<std::string>{""} : lines;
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
            (std::vector<std::string>{
                "ANN TOP-K (approximate index) over SEARCH TABLE docs USING ANN INDEX docs_ann of 100 rows", "LIMIT"}));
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

// Random tables and statements: the ANN road, the exact road and the oracle
// return the same rows in the same order (cosine: the same distances at
// every position, ties within 1e-6). Rows are appended and updated between
// rounds, so cached indexes meet tails, rebuilds and purges.
TEST_F(VectorTopkTest, BothRoadsEqualTheOracle) {
  const uint32_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  ASSERT_EQ(run(*conn_, "CREATE TABLE docs(id INTEGER PRIMARY KEY, kind TEXT COLLATE NOCASE, grp INTEGER, "
                        "tag TEXT, emb VECTOR(4))"),
            "ok");
  for (const char* m : {"l2", "inner", "cosine"}) {
    ASSERT_EQ(run(*conn_, fmt::format("CREATE INDEX docs_{0} ON docs USING ann (emb) WITH (metric = '{0}', "
                                      "filters = 'kind,grp')",
                                      m)),
              "ok");
  }
  const std::vector<std::string> kinds = {"a", "A", "b", "c", "fact"};
  struct R {
    int64_t id;
    std::string kind;
    int64_t grp;
    std::string tag;
    std::optional<std::vector<float>> emb;
  };
  std::map<int64_t, R> rows;
  auto random_vector = [&](bool allow_zero) {
    std::vector<float> v(4);
    for (float& x : v) x = float(int(rng() % 7) - 3);
    if (!allow_zero && std::all_of(v.begin(), v.end(), [](float x) { return x == 0; })) v[0] = 1;
    return v;
  };
  int64_t next_id = 1;
  auto add_rows = [&](int count) {
    ASSERT_EQ(run(*conn_, "BEGIN"), "ok");
    for (int i = 0; i < count; ++i) {
      R r{next_id, kinds[rng() % kinds.size()], int64_t(rng() % 4), rng() % 2 ? "x1" : "y2", std::nullopt};
      next_id += 1 + int64_t(rng() % 3);
      if (rng() % 15 != 0) r.emb = random_vector(true);
      std::vector<Value> p{Value::integer(r.id), Value::text(r.kind), Value::integer(r.grp), Value::text(r.tag),
                           r.emb ? Value::vector(*r.emb) : Value()};
      ASSERT_EQ(run_params(*conn_, "INSERT INTO docs VALUES ($1, $2, $3, $4, $5)", p), "ok");
      rows[r.id] = r;
    }
    ASSERT_EQ(run(*conn_, "COMMIT"), "ok");
  };
  static const char* const kOps[] = {"<->", "<#>", "<=>"};
  struct Where {
    const char* sql;
    int params;  // values after the query vector
  };
  const Where wheres[] = {
      {"", 0},
      {"WHERE grp = $2", 1},
      {"WHERE kind IN ($2, $3)", 2},
      {"WHERE grp = $2 AND id > $3", 2},
      {"WHERE kind = $2 AND tag LIKE 'x%'", 1},
      {"WHERE tag = 'y2' AND grp IN ($2, $3) AND kind <> 'c'", 2},
  };
  add_rows(150 + int(rng() % 300));
  for (int round = 0; round < 6; ++round) {
    for (int q = 0; q < 25; ++q) {
      const int metric = int(rng() % 3);
      const Where& w = wheres[rng() % std::size(wheres)];
      const int64_t limit = 1 + int64_t(rng() % 50), offset = int64_t(rng() % 21);
      const std::vector<float> query = random_vector(false);
      std::vector<Value> params{Value::vector(query)};
      std::vector<std::string> texts;
      std::vector<int64_t> ints;
      const bool by_kind = std::string_view(w.sql).find("kind =") != std::string_view::npos ||
                           std::string_view(w.sql).find("kind IN") != std::string_view::npos;
      for (int i = 0; i < w.params; ++i) {
        if (by_kind) {
          texts.push_back(kinds[rng() % kinds.size()]);
          params.push_back(Value::text(texts.back()));
        } else {
          ints.push_back(i == 1 && std::string_view(w.sql).find("id >") != std::string_view::npos
                             ? int64_t(rng() % uint64_t(next_id))
                             : int64_t(rng() % 4));
          params.push_back(Value::integer(ints.back()));
        }
      }
      const std::string sql = fmt::format("SELECT id FROM docs {} ORDER BY emb {} $1 LIMIT {} OFFSET {}", w.sql,
                                          kOps[metric], limit, offset);
      SCOPED_TRACE(sql);
      auto fold = [](std::string s) {
        for (char& c : s) c = char(std::tolower(c));
        return s;
      };
      // Rows without a distance lead, in id order (-inf stands for NULL:
      // no real distance is infinite here).
      constexpr double kNull = -std::numeric_limits<double>::infinity();
      std::vector<std::pair<double, int64_t>> expected;
      for (const auto& [id, r] : rows) {
        const std::string_view ws(w.sql);
        bool pass = true;
        if (ws == "WHERE grp = $2") pass = r.grp == ints[0];
        if (ws == "WHERE kind IN ($2, $3)") pass = fold(r.kind) == fold(texts[0]) || fold(r.kind) == fold(texts[1]);
        if (ws == "WHERE grp = $2 AND id > $3") pass = r.grp == ints[0] && r.id > ints[1];
        if (ws == "WHERE kind = $2 AND tag LIKE 'x%'") pass = fold(r.kind) == fold(texts[0]) && r.tag == "x1";
        if (ws.starts_with("WHERE tag")) {
          pass = r.tag == "y2" && (r.grp == ints[0] || r.grp == ints[1]) && fold(r.kind) != "c";
        }
        if (!pass) continue;
        const std::optional<double> d = r.emb ? oracle_distance(query, *r.emb, metric) : std::nullopt;
        expected.push_back({d.value_or(kNull), id});
      }
      std::sort(expected.begin(), expected.end());
      std::vector<int64_t> want;
      for (size_t i = size_t(offset); i < expected.size() && want.size() < size_t(limit); ++i) {
        want.push_back(expected[i].second);
      }
      auto check = [&](const std::vector<int64_t>& got, const char* road) {
        SCOPED_TRACE(road);
        if (metric != 2) {
          EXPECT_EQ(got, want);
          return;
        }
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
          const R& r = rows[got[i]];
          const double d = (r.emb ? oracle_distance(query, *r.emb, 2) : std::nullopt).value_or(kNull);
          if (d == kNull || expected[size_t(offset) + i].first == kNull) {
            EXPECT_EQ(got[i], want[i]);
          } else {
            EXPECT_NEAR(d, expected[size_t(offset) + i].first, 1e-6);
          }
        }
      };
      EXPECT_EQ(explain_with(sql, params)[0].substr(0, 9), "ANN TOP-K");
      check(ids(sql, params), "ann");
      select_road_switches().ann_topk = false;
      check(ids(sql, params), "exact");
      select_road_switches().ann_topk = true;
    }
    switch (round % 3) {
      case 0: add_rows(1 + int(rng() % 40)); break;  // a tail, maybe a rebuild
      case 1: {  // a row inside the indexed range: cached indexes go stale
        int64_t id = 1;
        while (rows.contains(id)) ++id;
        if (id >= next_id) break;
        R r{id, "b", 1, "x1", random_vector(true)};
        ASSERT_EQ(run_params(*conn_, "INSERT INTO docs VALUES ($1, $2, $3, $4, $5)",
                             {Value::integer(id), Value::text(r.kind), Value::integer(r.grp), Value::text(r.tag),
                              Value::vector(*r.emb)}),
                  "ok");
        rows[id] = r;
        break;
      }
      default: add_rows(200); break;
    }
  }
}

// Every distance a hit takes from its stored vector cell, summed where the
// cell lies (a row the road kept from an earlier statement) or copied out
// first (a row read from its page), has the bits of the exact road's: cells
// at every byte alignment (a text of random length stands before them), a
// width past one block of eight, NULL and zero vectors, signed zeros, and
// large and tiny components.
TEST_F(VectorTopkTest, DistancesReadInPlaceEqualTheExactRoad) {
  const uint32_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261216u);
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  constexpr size_t kDim = 19;
  // `whole` holds the same rows with zero vectors for the NULLs: outside
  // cosine no row of it can lack a distance, and the road builds its output
  // rows another way.
  for (const char* table : {"vecs", "whole"}) {
    ASSERT_EQ(run(*conn_, fmt::format("CREATE TABLE {}(id INTEGER PRIMARY KEY, note TEXT, emb VECTOR({}){})", table,
                                      kDim, std::string_view(table) == "whole" ? " NOT NULL" : "")),
              "ok");
    for (const char* m : {"l2", "inner", "cosine"}) {
      ASSERT_EQ(run(*conn_, fmt::format("CREATE INDEX {0}_{1} ON {0} USING ann (emb) WITH (metric = '{1}')", table, m)),
                "ok");
    }
  }
  const float components[] = {-3.0f, -1.5f, -0.0f, 0.0f, 0.25f, 1.0f, 2.0f, 3.0f, 1.0e15f, -7.5e-30f, 1.0e-38f};
  auto random_vector = [&](bool zero) {
    std::vector<float> v(kDim);
    for (float& x : v) x = zero ? (rng() % 2 ? -0.0f : 0.0f) : components[rng() % std::size(components)];
    return v;
  };
  int64_t next_id = 1;
  auto add_rows = [&](int count) {
    ASSERT_EQ(run(*conn_, "BEGIN"), "ok");
    for (int i = 0; i < count; ++i) {
      const uint32_t pick = rng() % 20;
      const std::vector<float> v = random_vector(pick <= 1);
      const Value note = Value::text(std::string(rng() % 13, 'x'));
      ASSERT_EQ(run_params(*conn_, "INSERT INTO vecs VALUES ($1, $2, $3)",
                           {Value::integer(next_id), note, pick == 0 ? Value() : Value::vector(v)}),
                "ok");
      ASSERT_EQ(run_params(*conn_, "INSERT INTO whole VALUES ($1, $2, $3)",
                           {Value::integer(next_id++), note, Value::vector(v)}),
                "ok");
    }
    ASSERT_EQ(run(*conn_, "COMMIT"), "ok");
  };
  auto rows_of = [&](const std::string& sql, const std::vector<Value>& params) {
    auto r = conn_->query(sql, params);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().display());
    std::vector<std::pair<int64_t, std::optional<uint64_t>>> out;
    if (r) {
      for (const Row& row : r->rows) {
        out.emplace_back(row[0].as_integer(),
                         row[1].is_null() ? std::nullopt : std::optional(std::bit_cast<uint64_t>(row[1].as_real())));
      }
    }
    return out;
  };
  static const char* const kOps[] = {"<->", "<#>", "<=>"};
  // Each round's write drops the rows kept before it, so its first
  // statements read their hits from pages again.
  for (int round = 0; round < 3; ++round) {
    add_rows(round == 0 ? 400 : 60);
    for (int q = 0; q < 12; ++q) {
      const char* op = kOps[q % 3];
      const std::vector<Value> params{Value::vector(random_vector(false))};
      // Every fourth keeps hundreds of rows: their distances are summed in
      // stretches on the thread pool.
      const uint32_t limit = q % 4 == 3 ? 300 + rng() % 300 : 1 + rng() % 120;
      const std::string sql = fmt::format("SELECT id, emb {0} $1 FROM {1} ORDER BY emb {0} $1 LIMIT {2}", op,
                                          q % 2 ? "vecs" : "whole", limit);
      SCOPED_TRACE(sql);
      ASSERT_EQ(explain_with(sql, params)[0].substr(0, 9), "ANN TOP-K");
      const auto first = rows_of(sql, params);
      const auto kept = rows_of(sql, params);
      select_road_switches().ann_topk = false;
      const auto exact = rows_of(sql, params);
      select_road_switches().ann_topk = true;
      EXPECT_FALSE(exact.empty());
      EXPECT_EQ(first, exact);
      EXPECT_EQ(kept, exact);
    }
  }
}

// The ANN road hands the ORDER BY distance to SELECT items that repeat it
// instead of computing it again: every projected value and output name
// equals what evaluating the same SELECT list over that row gives, for
// items that repeat it (any spelling, either operand order, an alias) and
// items that only look alike (another operator or query vector).
TEST_F(VectorTopkTest, ProjectedDistancesEqualTheirEvaluation) {
  const uint32_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  make_docs("l2", "grp");
  ASSERT_EQ(run(*conn_, "CREATE INDEX docs_cos ON docs USING ann (emb) WITH (metric = 'cosine', filters = 'grp')"),
            "ok");
  ASSERT_EQ(run(*conn_, "CREATE INDEX docs_ip ON docs USING ann (emb) WITH (metric = 'inner', filters = 'grp')"),
            "ok");
  auto random_vector = [&] {
    std::vector<float> v(4);
    for (float& x : v) x = float(int(rng() % 2001) - 1000) / 37.0f;
    return v;
  };
  std::vector<Doc> docs;
  for (int64_t id = 1; id <= 120; ++id) docs.push_back(Doc{id, "k", int64_t(rng() % 3), random_vector()});
  insert_many(docs);
  const char* const lists[] = {
      "id, emb {0} $1",
      "id, emb {0} $1 AS d, EMB {0} $1, $1 {0} emb, emb {0} $2",
      "*, emb <-> $1, emb <=> $1, emb <#> $1",
      "id, (emb {0} $1) * 2, emb {0} '[1,2,3,4]'::VECTOR(4)",
  };
  const char* const ops[] = {"<->", "<=>", "<#>"};
  for (int q = 0; q < 30; ++q) {
    const std::vector<float> query = random_vector();
    // The second vector is sometimes the query itself.
    const std::vector<float> other = rng() % 2 ? query : random_vector();
    const std::vector<Value> params{Value::vector(query), Value::vector(other), Value::integer(int64_t(rng() % 3))};
    const char* op = ops[rng() % 3];
    const std::string list = fmt::format(fmt::runtime(lists[rng() % std::size(lists)]), op);
    const std::string sql =
        fmt::format("SELECT {} FROM docs WHERE grp = $3 ORDER BY emb {} $1 LIMIT {}", list, op, 1 + rng() % 30);
    SCOPED_TRACE(sql);
    ASSERT_EQ(explain_with(sql, params)[0].substr(0, 9), "ANN TOP-K");
    auto got = conn_->query(sql, params);
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_FALSE(got->rows.empty());
    const std::string one = fmt::format("SELECT {} FROM docs WHERE id = $4", list);
    for (const Row& row : got->rows) {
      std::vector<Value> p = params;
      p.push_back(row[0]);
      auto want = conn_->query(one, p);
      ASSERT_TRUE(want) << want.error().display();
      ASSERT_EQ(want->rows.size(), 1u);
      EXPECT_EQ(got->columns, want->columns);
      ASSERT_EQ(row.size(), want->rows[0].size());
      for (size_t i = 0; i < row.size(); ++i) {
        const Value& a = row[i];
        const Value& b = want->rows[0][i];
        ASSERT_EQ(a.kind(), b.kind()) << "column " << i;
        if (a.is(ValueKind::Real)) {
          EXPECT_EQ(std::bit_cast<uint64_t>(a.as_real()), std::bit_cast<uint64_t>(b.as_real()))
              << "column " << i << ": " << a.as_real() << " vs " << b.as_real();
        } else {
          EXPECT_TRUE(ValueEqual{}(a, b)) << "column " << i;
        }
      }
    }
  }
}

// When every hit passes, the ANN road reads the LIMIT's rows once each (the
// index's next distance settles the cut without its row): the bytes its row
// reads charge to a read budget are those of k rows of equal size. Rows
// without a distance are looked up in the list the index keeps, or, with a
// condition that keeps them out, not at all.
TEST_F(VectorTopkTest, EachHitRowIsReadOnce) {
  make_docs("l2", "grp");
  std::vector<Doc> docs;
  for (int64_t id = 1; id <= 200; ++id) {
    // Distinct distances to the query below: no tie at any cut.
    docs.push_back(Doc{id, "k", 0, std::vector<float>{float(id) * 0.5f, 1.0f, 0.0f, 0.0f}});
  }
  insert_many(docs);
  const std::vector<Value> query{Value::vector(std::vector<float>{0, 1, 0, 0})};
  auto charged = [&](const std::string& sql, const std::vector<Value>& params) -> uint64_t {
    auto budget = std::make_shared<txn::ReadBudget>();
    budget->remaining = uint64_t(1) << 40;
    budget->per_value_limit = uint64_t(1) << 20;
    ReadBudgetScope scope(budget);
    auto r = conn_->query(sql, params);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().display());
    return (uint64_t(1) << 40) - budget->remaining.load();
  };
  // The first query builds the index by a scan.
  ASSERT_EQ(ids("SELECT id FROM docs WHERE grp = 0 ORDER BY emb <-> $1 LIMIT 1", query), std::vector<int64_t>{1});
  const uint64_t row = charged("SELECT id FROM docs WHERE id = 7", {});
  ASSERT_GT(row, 0u);
  for (const char* condition : {"emb IS NOT NULL", "emb <-> $1 IS NOT NULL"}) {
    for (int64_t k : {1, 5, 40}) {
      const std::string sql =
          fmt::format("SELECT id FROM docs WHERE grp = 0 AND {} ORDER BY emb <-> $1 LIMIT {}", condition, k);
      SCOPED_TRACE(sql);
      ASSERT_EQ(explain_with(sql, query)[0].substr(0, 9), "ANN TOP-K");
      EXPECT_EQ(charged(sql, query), uint64_t(k) * row);
    }
  }
  EXPECT_EQ(charged("SELECT id FROM docs WHERE grp = 0 ORDER BY emb <-> $1 LIMIT 5", query), 5 * row);
  // An index loaded from its segment does not list them: the first
  // statement looks for them over the table, and the entry keeps what it
  // found for every statement after.
  ASSERT_TRUE(conn_->persist_ann_index("docs", "emb"));
  db_->extensions()->lock().erase_prefix("ann:");
  EXPECT_GT(charged("SELECT id FROM docs WHERE grp = 0 ORDER BY emb <-> $1 LIMIT 5", query), 5 * row);
  for (int64_t k : {1, 5, 40}) {
    EXPECT_EQ(charged(fmt::format("SELECT id FROM docs WHERE grp = 0 ORDER BY emb <-> $1 LIMIT {}", k), query),
              uint64_t(k) * row);
  }
}

// NULL distances (a NULL vector; under cosine a zero vector) lead on either
// road, in id order, unless the statement places them last.
TEST_F(VectorTopkTest, NullDistancesAndCollations) {
  make_docs("cosine");
  std::vector<Doc> docs;
  for (int i = 1; i <= 30; ++i) docs.push_back({i, i % 2 ? "Fact" : "fact", 1, std::vector<float>{float(i), 1, 0, 0}});
  for (int i = 31; i <= 33; ++i) docs.push_back({i, "fact", 1, std::nullopt});
  for (int i = 34; i <= 35; ++i) docs.push_back({i, "fact", 1, std::vector<float>{0, 0, 0, 0}});
  insert_many(docs);
  const std::string q = "SELECT id FROM docs ORDER BY emb <=> '[1,0,0,0]'::VECTOR(4) LIMIT 40";
  const std::vector<int64_t> ann = ids(q);
  ASSERT_EQ(ann.size(), 35u);
  EXPECT_EQ(std::vector<int64_t>(ann.begin(), ann.begin() + 6), (std::vector<int64_t>{31, 32, 33, 34, 35, 30}));
  select_road_switches().ann_topk = false;
  EXPECT_EQ(ids(q), ann);
  select_road_switches().ann_topk = true;
  const std::string first = "SELECT id FROM docs ORDER BY emb <=> '[1,0,0,0]'::VECTOR(4) NULLS FIRST LIMIT 6";
  EXPECT_EQ(explain(first)[0], "VECTOR TOP-K (exact, streaming) over SCAN TABLE docs rows=35");
  EXPECT_EQ(ids(first), (std::vector<int64_t>{31, 32, 33, 34, 35, 30}));
  EXPECT_EQ(ids("SELECT id FROM docs ORDER BY emb <=> '[1,0,0,0]'::VECTOR(4) NULLS LAST LIMIT 3 OFFSET 29"),
            (std::vector<int64_t>{1, 31, 32}));
  // A zero query vector has no cosine distance to anything.
  EXPECT_EQ(ids("SELECT id FROM docs ORDER BY emb <=> '[0,0,0,0]'::VECTOR(4) LIMIT 5"),
            (std::vector<int64_t>{1, 2, 3, 4, 5}));

  // An explicit COLLATE stays residual; the term on grp is searched inside.
  const std::string collated =
      "SELECT id FROM docs WHERE grp = 1 AND kind = 'FACT' COLLATE NOCASE ORDER BY emb <=> "
      "'[1,0,0,0]'::VECTOR(4) LIMIT 8";
  EXPECT_EQ(explain(collated)[0],
            "ANN TOP-K (approximate index) over SEARCH TABLE docs USING ANN INDEX docs_ann of 35 rows");
  EXPECT_EQ(ids(collated), (std::vector<int64_t>{31, 32, 33, 34, 35, 30, 29, 28}));
  EXPECT_EQ(ids("SELECT id FROM docs WHERE grp = 1 AND kind = 'Fact' ORDER BY emb <=> '[1,0,0,0]'::VECTOR(4) "
                "LIMIT 3"),
            (std::vector<int64_t>{29, 27, 25}));
  // A filter value no indexed row holds: nothing from the index, the tail
  // still answers.
  EXPECT_EQ(ids("SELECT id FROM docs WHERE kind = 'new' ORDER BY emb <=> '[1,0,0,0]'::VECTOR(4) LIMIT 3"),
            std::vector<int64_t>{});
  insert({36, "new", 2, std::vector<float>{1, 0, 0, 0}});
  EXPECT_EQ(ids("SELECT id FROM docs WHERE kind = 'new' ORDER BY emb <=> '[1,0,0,0]'::VECTOR(4) LIMIT 3"),
            std::vector<int64_t>{36});
}

// The ANN road leaves a hit's vector out of its decoded row when only the
// ORDER BY distance reads it, and the columns no item or condition names.
// Items, conditions, subqueries and VIRTUAL columns that read the vector
// see it all the same, rows older than a column get its DEFAULT, and the
// columns read are all there: every projected value equals the exact
// road's, bit for bit.
TEST_F(VectorTopkTest, StatementsThatReadTheVectorSeeIt) {
  std::mt19937 rng(20261216u);
  auto random_vector = [&] {
    std::vector<float> v(4);
    for (float& x : v) x = float(int(rng() % 2001) - 1000) / 53.0f;
    return v;
  };
  // "vdocs" has a VIRTUAL column computed from the vector, "docs" none.
  for (const char* table : {"docs", "vdocs"}) {
    ASSERT_EQ(run(*conn_, fmt::format("CREATE TABLE {}(id INTEGER PRIMARY KEY, kind TEXT)", table)), "ok");
    ASSERT_EQ(run(*conn_, fmt::format("INSERT INTO {} VALUES (1, 'old'), (2, 'old'), (3, 'old')", table)), "ok");
    ASSERT_EQ(run(*conn_, fmt::format("ALTER TABLE {} ADD COLUMN note TEXT DEFAULT 'n0'", table)), "ok");
    ASSERT_EQ(run(*conn_, fmt::format("ALTER TABLE {} ADD COLUMN emb VECTOR(4) DEFAULT '[0.5,0,0,0.25]'::VECTOR(4)",
                                      table)),
              "ok");
    ASSERT_EQ(run(*conn_, fmt::format("ALTER TABLE {} ADD COLUMN ip REAL GENERATED ALWAYS AS ({}) VIRTUAL", table,
                                      table == std::string_view("vdocs") ? "emb <#> '[1,1,1,1]'::VECTOR(4)"
                                                                         : "length(kind) * 1.5")),
              "ok");
    ASSERT_EQ(run(*conn_, "BEGIN"), "ok");
    for (int64_t id = 4; id <= 160; ++id) {
      ASSERT_EQ(run_params(*conn_, fmt::format("INSERT INTO {}(id, kind, note, emb) VALUES ($1, $2, $3, $4)", table),
                           {Value::integer(id), Value::text(id % 2 ? "a" : "b"),
                            id % 5 == 0 ? Value() : Value::text(fmt::format("n{}", id % 7)),
                            id % 23 == 0 ? Value() : Value::vector(random_vector())}),
                "ok");
    }
    ASSERT_EQ(run(*conn_, "COMMIT"), "ok");
    // Built over every row: the hits, not the tail, answer.
    ASSERT_EQ(run(*conn_, fmt::format("CREATE INDEX {0}_l2 ON {0} USING ann (emb) WITH (metric = 'l2', "
                                      "filters = 'kind')",
                                      table)),
              "ok");
  }
  const char* const statements[] = {
      "SELECT id, kind, ip FROM {} ORDER BY emb <-> $1 LIMIT 40",
      "SELECT id, emb <-> $1 FROM {} WHERE kind = 'a' ORDER BY emb <-> $1 LIMIT 40",
      "SELECT id, emb FROM {} ORDER BY emb <-> $1 LIMIT 40",
      "SELECT *, emb <-> $1 FROM {} ORDER BY emb <-> $1 LIMIT 40",
      "SELECT id, emb <#> $1, emb <-> $2 FROM {} ORDER BY emb <-> $1 LIMIT 40",
      "SELECT id FROM {} WHERE kind = 'b' AND emb <#> $2 < 0 ORDER BY emb <-> $1 LIMIT 40",
      // Only the columns named are decoded: a column's DEFAULT for the old
      // rows, VIRTUAL columns, qualified and upper-case names, conditions
      // on other columns, and items that call functions must all agree.
      "SELECT note, ID FROM {} ORDER BY emb <-> $1 LIMIT 40",
      "SELECT {0}.kind, ip FROM {0} WHERE kind IN ('a', 'b', 'old') AND note <> 'n3' ORDER BY emb <-> $1 LIMIT 40",
      "SELECT CASE WHEN note IS NULL THEN id END, CAST(id AS TEXT), COALESCE(note, kind) FROM {} WHERE kind IN ('a', 'b') AND id > 1 "
      "ORDER BY emb <-> $1 LIMIT 40",
      "SELECT length(note), upper(kind) FROM {} WHERE kind IN ('a', 'old') ORDER BY emb <-> $1 LIMIT 40",
  };
  for (int round = 0; round < 2; ++round) {
    for (const char* table : {"docs", "vdocs"}) {
      for (const char* form : statements) {
        const std::string sql = fmt::format(fmt::runtime(form), table);
        SCOPED_TRACE(sql);
        // In the first round the query is the DEFAULT: the oldest rows lead.
        std::vector<Value> p{round == 0 ? Value::vector(std::vector<float>{0.5f, 0, 0, 0.25f})
                                        : Value::vector(random_vector())};
        if (sql.find("$2") != std::string::npos) p.push_back(Value::vector(random_vector()));
        EXPECT_EQ(explain_with(sql, p)[0].substr(0, 9), "ANN TOP-K");
        auto ann = conn_->query(sql, p);
        ASSERT_TRUE(ann) << ann.error().display();
        // A second key (ties were by id already) keeps the statement off the
        // ANN road and out of its compiled-statement cache entry.
        std::string exact_sql = sql;
        exact_sql.replace(exact_sql.find(" LIMIT"), 0, ", id");
        EXPECT_NE(explain_with(exact_sql, p)[0].substr(0, 9), "ANN TOP-K");
        auto exact = conn_->query(exact_sql, p);
        ASSERT_TRUE(exact) << exact.error().display();
        ASSERT_EQ(ann->rows.size(), exact->rows.size());
        for (size_t r = 0; r < ann->rows.size(); ++r) {
          ASSERT_EQ(ann->rows[r].size(), exact->rows[r].size());
          for (size_t i = 0; i < ann->rows[r].size(); ++i) {
            const Value& a = ann->rows[r][i];
            const Value& b = exact->rows[r][i];
            ASSERT_EQ(a.kind(), b.kind()) << "row " << r << " column " << i;
            if (a.is(ValueKind::Real)) {
              EXPECT_EQ(std::bit_cast<uint64_t>(a.as_real()), std::bit_cast<uint64_t>(b.as_real()))
                  << "row " << r << " column " << i;
            } else {
              EXPECT_TRUE(ValueEqual{}(a, b)) << "row " << r << " column " << i;
            }
          }
        }
      }
    }
  }
}

// Rows without a distance (a NULL vector, a row older than the vector
// column, under cosine a zero vector or a zero query) take their place in
// the order on every road: a top-k statement returns the rows, and the
// projected distances, of the same statement without LIMIT and OFFSET
// sliced, with NULLs first or last as written or by default, under
// filters searched inside the index, residual conditions and conditions
// that keep such rows out; with indexes built by a scan or loaded from a
// persisted segment, and inside a transaction.
TEST_F(VectorTopkTest, RowsWithoutDistanceKeepTheirPlace) {
  const uint32_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261216u);
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  ASSERT_EQ(run(*conn_, "CREATE TABLE docs(id INTEGER PRIMARY KEY, kind TEXT, grp INTEGER)"), "ok");
  ASSERT_EQ(run(*conn_, "INSERT INTO docs VALUES (1, 'a', 0), (2, 'b', 1), (3, 'a', 2)"), "ok");
  ASSERT_EQ(run(*conn_, "ALTER TABLE docs ADD COLUMN emb VECTOR(4)"), "ok");
  for (const char* m : {"l2", "inner", "cosine"}) {
    ASSERT_EQ(run(*conn_, fmt::format("CREATE INDEX docs_{0} ON docs USING ann (emb) WITH (metric = '{0}', "
                                      "filters = 'kind,grp')",
                                      m)),
              "ok");
  }
  int64_t next_id = 4;
  // Small integer components: many ties, and some zero vectors.
  auto random_vector = [&] {
    std::vector<float> v(4);
    for (float& x : v) x = float(int(rng() % 3) - 1);
    return v;
  };
  auto add_rows = [&](int count, int null_share) {
    for (int i = 0; i < count; ++i) {
      const int64_t id = next_id++;
      ASSERT_EQ(run_params(*conn_, "INSERT INTO docs VALUES ($1, $2, $3, $4)",
                           {Value::integer(id), Value::text(rng() % 2 ? "a" : "b"), Value::integer(int64_t(rng() % 3)),
                            int(rng() % 100) < null_share ? Value() : Value::vector(random_vector())}),
                "ok");
    }
  };
  ASSERT_EQ(run(*conn_, "BEGIN"), "ok");
  add_rows(120, 10);
  ASSERT_EQ(run(*conn_, "COMMIT"), "ok");

  static const char* const kOps[] = {"<->", "<#>", "<=>"};
  static const char* const kOrders[] = {"", " ASC", " DESC", " NULLS FIRST", " NULLS LAST", " DESC NULLS FIRST"};
  static const char* const kWheres[] = {
      "",
      "WHERE grp = $2",
      "WHERE kind = 'a' AND grp IN ($2, 1)",
      "WHERE grp = $2 AND id % 4 <> 1",
      "WHERE grp = $2 AND emb IS NOT NULL",
      "WHERE grp = $2 AND emb {op} $1 IS NOT NULL",
      "WHERE grp = $2 AND emb IS NULL",
  };
  std::set<std::string> roads;
  auto check_round = [&](int statements) {
    for (int n = 0; n < statements; ++n) {
      const char* op = kOps[rng() % std::size(kOps)];
      const std::string where = fmt::format(fmt::runtime(kWheres[rng() % std::size(kWheres)]), fmt::arg("op", op));
      const char* order = kOrders[rng() % std::size(kOrders)];
      // Mostly around the number of rows without a distance (about a tenth
      // of a group's rows; all of them under a zero query).
      const int64_t limit = 1 + int64_t(rng() % 24), offset = rng() % 3 == 0 ? int64_t(rng() % 12) : 0;
      const std::vector<float> query = rng() % 8 == 0 ? std::vector<float>(4, 0.0f) : random_vector();
      std::vector<Value> params{Value::vector(query)};
      if (where.find("$2") != std::string::npos) params.push_back(Value::integer(int64_t(rng() % 3)));
      const std::string body =
          fmt::format("SELECT id, emb {0} $1 FROM docs {1} ORDER BY emb {0} $1{2}", op, where, order);
      const std::string sql = fmt::format("{} LIMIT {}{}", body, limit, offset ? fmt::format(" OFFSET {}", offset) : "");
      SCOPED_TRACE(sql);
      auto all = conn_->query(body, params);
      ASSERT_TRUE(all) << all.error().display();
      std::vector<Row> want;
      for (size_t i = size_t(offset); i < all->rows.size() && want.size() < size_t(limit); ++i) {
        want.push_back(all->rows[i]);
      }
      for (bool ann : {true, false}) {
        select_road_switches().ann_topk = ann;
        roads.insert(explain_with(sql, params)[0].substr(0, 9));
        auto got = conn_->query(sql, params);
        ASSERT_TRUE(got) << got.error().display();
        ASSERT_EQ(got->rows.size(), want.size()) << (ann ? "ann" : "exact");
        for (size_t r = 0; r < want.size(); ++r) {
          EXPECT_EQ(got->rows[r][0].as_integer(), want[r][0].as_integer()) << "row " << r;
          const Value& a = got->rows[r][1];
          const Value& b = want[r][1];
          ASSERT_EQ(a.kind(), b.kind()) << "row " << r;
          if (a.is(ValueKind::Real)) {
            EXPECT_EQ(std::bit_cast<uint64_t>(a.as_real()), std::bit_cast<uint64_t>(b.as_real()));
          }
        }
      }
      select_road_switches().ann_topk = true;
    }
  };
  check_round(150);
  // An index loaded from its persisted segment does not know such rows.
  auto persisted = conn_->persist_ann_index("docs", "emb");
  ASSERT_TRUE(persisted) << persisted.error().display();
  db_->extensions()->lock().erase_prefix("ann:");
  check_round(60);
  auto status = conn_->ann_cache_status("docs", "emb");
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->loaded);
  // Rows appended after the indexes were built: the tail (fewer than a
  // quarter of the indexed rows, so the indexes stay), NULLs among it.
  ASSERT_EQ(run(*conn_, "BEGIN"), "ok");
  add_rows(20, 40);
  ASSERT_EQ(run(*conn_, "COMMIT"), "ok");
  check_round(100);
  // A transaction's own rows: its reads take the exact road.
  ASSERT_EQ(run(*conn_, "BEGIN"), "ok");
  add_rows(20, 50);
  check_round(60);
  ASSERT_EQ(run(*conn_, "ROLLBACK"), "ok");
  // Every road met these statements.
  EXPECT_TRUE(roads.contains("ANN TOP-K"));
  EXPECT_TRUE(roads.contains("VECTOR TO"));
}

TEST_F(VectorTopkTest, CancelledTopKFails) {
  make_docs("l2");
  std::vector<Doc> docs;
  for (int i = 1; i <= 300; ++i) docs.push_back({i, "fact", 1, std::vector<float>{float(i), 0, 0, 0}});
  insert_many(docs);
  CancelFlag flag = CancelFlag::make();
  flag.cancel();
  db_->set_cancel(flag);
  for (bool ann : {true, false}) {
    select_road_switches().ann_topk = ann;
    auto r = conn_->query("SELECT id FROM docs ORDER BY emb <-> '[1,0,0,0]'::VECTOR(4) LIMIT 200", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "storage error: the operation was cancelled");
  }
  db_->set_cancel(CancelFlag());
}

// Recall in a memory region's atom table: a small region among a large one
// gets its own nearest rows, also with payload and expiry conditions left
// as residual predicates.
TEST_F(VectorTopkTest, SmallRegionGetsItsOwnNearestRows) {
  ASSERT_EQ(run(*conn_, "CREATE TABLE atoms (id INTEGER PRIMARY KEY,region_id INTEGER NOT NULL,kind TEXT NOT NULL,"
                        "embedding VECTOR(4) NOT NULL,payload JSONB NOT NULL,text_content TEXT,score REAL DEFAULT 0,"
                        "confidence REAL DEFAULT 1,access_count INTEGER DEFAULT 0,immutable INTEGER DEFAULT 0,"
                        "created_at TIMESTAMP NOT NULL,accessed_at TIMESTAMP NOT NULL,expires_at TIMESTAMP)"),
            "ok");
  ASSERT_EQ(run(*conn_, "CREATE INDEX atoms_ann ON atoms USING ann (embedding) WITH (metric = 'cosine', "
                        "filters = 'region_id,kind')"),
            "ok");
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0, 0.05f);
  ASSERT_EQ(run(*conn_, "BEGIN"), "ok");
  auto add = [&](int64_t id, int64_t region, std::vector<float> v, const char* payload, const char* expires) {
    const std::vector<Value> params{Value::integer(id), Value::integer(region), Value::vector(v),
                                    Value::text(payload)};
    auto r = conn_->execute_prepared(
        fmt::format("INSERT INTO atoms (id, region_id, kind, embedding, payload, created_at, accessed_at, "
                    "expires_at) VALUES ($1, $2, 'fact', $3, CAST($4 AS JSONB), TIMESTAMP '2026-01-01 00:00:00', "
                    "TIMESTAMP '2026-01-01 00:00:00', {})",
                    expires),
        params);
    ASSERT_TRUE(r) << r.error().display();
  };
  for (int64_t i = 1; i <= 30000; ++i) add(i, 1, {1 + noise(rng), noise(rng), noise(rng), noise(rng)}, "{}", "NULL");
  for (int64_t i = 0; i < 40; ++i) {
    const bool tagged = i % 4 == 0;  // 10 tagged, of which 7 live
    add(30001 + i, 2, {noise(rng), 1 + 0.01f * float(i), noise(rng), noise(rng)},
        tagged ? R"({"topic":"x","n":1})" : R"({"topic":"y"})",
        tagged && i % 12 == 4 ? "TIMESTAMP '2020-01-01 00:00:00'" : "NULL");
  }
  ASSERT_EQ(run(*conn_, "COMMIT"), "ok");
  const std::vector<float> query{1, 0, 0, 0};
  const std::string base = "SELECT id FROM atoms WHERE region_id = $2 AND kind IN ($3) {} ORDER BY embedding <=> $1 "
                           "LIMIT 10";
  const std::string plain = fmt::format(fmt::runtime(base), "");
  const std::string narrowed = fmt::format(
      fmt::runtime(base), "AND payload @> CAST($4 AS JSONB) AND (expires_at IS NULL OR expires_at > $5)");
  const std::vector<Value> p{Value::vector(query), Value::integer(2), Value::text("fact")};
  std::vector<Value> p2 = p;
  p2.push_back(Value::text(R"({"topic":"x"})"));
  p2.push_back(Value::timestamp(1767225600000000));  // 2026-01-01
  EXPECT_EQ(explain_with(plain, p)[0],
            "ANN TOP-K (approximate index) over SEARCH TABLE atoms USING ANN INDEX atoms_ann of 30040 rows");
  EXPECT_EQ(explain_with(narrowed, p2)[0],
            "ANN TOP-K (approximate index) over SEARCH TABLE atoms USING ANN INDEX atoms_ann of 30040 rows");
  for (const auto& [sql, params, count] :
       {std::tuple{plain, p, size_t(10)}, std::tuple{narrowed, p2, size_t(7)}}) {
    const std::vector<int64_t> ann = ids(sql, params);
    select_road_switches().ann_topk = false;
    const std::vector<int64_t> exact = ids(sql, params);
    select_road_switches().ann_topk = true;
    EXPECT_EQ(ann, exact);
    EXPECT_EQ(ann.size(), count);
    for (int64_t id : ann) EXPECT_GT(id, 30000);
  }
}

// Past the exact threshold (20,000 points) the index answers from its graph:
// recall@10 against the exact road over clustered data stays at 0.95 or
// above, with and without an attribute filter.
TEST_F(VectorTopkTest, GraphRouteRecall) {
  ASSERT_EQ(run(*conn_, "CREATE TABLE pts(id INTEGER PRIMARY KEY, grp INTEGER, emb VECTOR(8))"), "ok");
  ASSERT_EQ(run(*conn_, "CREATE INDEX pts_ann ON pts USING ann (emb) WITH (metric = 'l2', filters = 'grp')"), "ok");
  std::mt19937 rng(11);
  std::normal_distribution<float> unit(0, 1);
  std::vector<std::vector<float>> centres(32, std::vector<float>(8));
  for (auto& c : centres) {
    for (float& x : c) x = 10 * unit(rng);
  }
  auto point = [&] {
    std::vector<float> v = centres[rng() % centres.size()];
    for (float& x : v) x += unit(rng);
    return v;
  };
  ASSERT_EQ(run(*conn_, "BEGIN"), "ok");
  for (int64_t i = 1; i <= 24000; ++i) {
    auto r = conn_->execute_prepared("INSERT INTO pts VALUES ($1, $2, $3)",
                                     std::vector<Value>{Value::integer(i), Value::integer(i % 10), Value::vector(point())});
    ASSERT_TRUE(r) << r.error().display();
  }
  ASSERT_EQ(run(*conn_, "COMMIT"), "ok");
  for (const char* where : {"", "WHERE grp = 3"}) {
    const std::string sql = fmt::format("SELECT id FROM pts {} ORDER BY emb <-> $1 LIMIT 10", where);
    size_t found = 0, total = 0;
    for (int q = 0; q < 20; ++q) {
      const std::vector<Value> params{Value::vector(point())};
      const std::vector<int64_t> ann = ids(sql, params);
      select_road_switches().ann_topk = false;
      const std::vector<int64_t> exact = ids(sql, params);
      select_road_switches().ann_topk = true;
      ASSERT_EQ(exact.size(), 10u);
      for (int64_t id : exact) found += std::count(ann.begin(), ann.end(), id);
      total += exact.size();
    }
    EXPECT_GE(double(found) / double(total), 0.95) << where;
  }
  // The walk is as broad as four times the rows wanted: it ranks exactly no
  // more points than that (or the build's beam width), however many hits
  // past them it looks at to settle the cut.
  for (int64_t limit : {1, 40, 400}) {
    const std::string sql = fmt::format("SELECT id FROM pts ORDER BY emb <-> $1 LIMIT {}", limit);
    SCOPED_TRACE(sql);
    EXPECT_EQ(ids(sql, {Value::vector(point())}).size(), size_t(limit));
    const orvex::WalkCounts walk = orvex::last_walk_counts();
    EXPECT_GT(walk.exact_scores, 0u);
    EXPECT_LE(walk.exact_scores, std::max<uint64_t>(4 * limit, 128));
  }
}

}  // namespace
}  // namespace dz::sql::testing
