// A cached ANN index outlives the commits that change none of what it holds
// (the vector column, the filter columns, the row ids): UPDATEs of other
// columns and appends above its rows keep it, every other change drops it,
// and a kept index answers exactly as a fresh build and the exact road do.
#include <fmt/format.h>

#include <random>

#include "connection_fixture.hpp"
#include "sql/access/ann/ann_build_rows.hpp"
#include "sql/access/ann/ann_cache.hpp"

namespace dz::sql::testing {
namespace {

constexpr std::string_view kKey = "ann:docs:5:l2";

class AnnUpdateKeepTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    conn_ = open();
    ASSERT_NE(conn_, nullptr);
    ASSERT_EQ(run(*conn_,
                  "CREATE TABLE docs(id INTEGER PRIMARY KEY, kind TEXT, grp INTEGER, note TEXT, score REAL, "
                  "emb VECTOR(4))"),
              "ok");
    ASSERT_EQ(run(*conn_, "CREATE INDEX docs_ann ON docs USING ann (emb) WITH (metric = 'l2', filters = 'kind,grp')"),
              "ok");
  }
  void TearDown() override {
    conn_.reset();
    ConnectionTest::TearDown();
  }

  static std::string vector_text(std::mt19937_64& rng) {
    std::uniform_real_distribution<float> d(-1, 1);
    return fmt::format("[{},{},{},{}]", d(rng), d(rng), d(rng), d(rng));
  }
  std::string insert_sql(int64_t id, std::mt19937_64& rng) {
    return fmt::format("INSERT INTO docs VALUES ({}, '{}', {}, 'n{}', {}, '{}'::VECTOR(4))", id,
                       id % 2 ? "fact" : "note", id % 4, id, id % 7, vector_text(rng));
  }
  void add(int64_t from, int64_t to, std::mt19937_64& rng) {
    ASSERT_EQ(run(*conn_, "BEGIN"), "ok");
    for (int64_t i = from; i <= to; ++i) ASSERT_EQ(run(*conn_, insert_sql(i, rng)), "ok");
    ASSERT_EQ(run(*conn_, "COMMIT"), "ok");
  }

  // "id:distance" of the nearest rows, one text per row; `exact` asks for
  // the exact road (an explicit NULLS placement keeps the ANN road out).
  std::vector<std::string> nearest(std::string_view query, std::string_view where, bool exact = false) {
    auto r = conn_->query(fmt::format("SELECT id, emb <-> '{0}'::VECTOR(4) FROM docs WHERE {1} "
                                      "ORDER BY emb <-> '{0}'::VECTOR(4){2} LIMIT 7",
                                      query, where, exact ? " NULLS LAST" : ""),
                          {});
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    std::vector<std::string> out;
    if (r) {
      for (const Row& row : r->rows) out.push_back(fmt::format("{}:{}", row[0].as_integer(), row[1].as_real()));
    }
    return out;
  }
  std::shared_ptr<AnnCacheEntry> cached() { return db_->extensions()->lock().get<AnnCacheEntry>(std::string(kKey)); }

  std::unique_ptr<Connection> conn_;
};

// Whether each write keeps the index a query built before it: the next
// query then neither builds nor loads another.
TEST_F(AnnUpdateKeepTest, WritesKeepTheIndexUnlessTheyChangeWhatItHolds) {
  struct Case {
    std::vector<std::string> statements;  // one transaction
    bool kept;
  };
  const Case cases[] = {
      {{"UPDATE docs SET note = 'x' WHERE id = 2"}, true},
      {{"UPDATE docs SET note = note || 'y', score = score + 1 WHERE grp = 1"}, true},
      {{"UPDATE docs SET score = 0"}, true},
      {{"UPDATE docs SET note = 'a' WHERE id = 3",
        "INSERT INTO docs VALUES (5000, 'fact', 1, 'n', 1, '[0,0,0,1]'::VECTOR(4))"},
       true},
      {{"UPDATE docs SET grp = grp + 1 WHERE id = 2"}, false},
      {{"UPDATE docs SET kind = 'fact' WHERE id = 4"}, false},
      {{"UPDATE docs SET emb = '[1,1,1,1]'::VECTOR(4) WHERE id = 5"}, false},
      {{"UPDATE docs SET emb = NULL WHERE id = 6"}, false},
      {{"UPDATE docs SET id = 6000 WHERE id = 7"}, false},
      {{"UPDATE docs SET note = 'b' WHERE id = 8", "UPDATE docs SET grp = 3 WHERE id = 9"}, false},
      {{"UPDATE docs SET note = 'c' WHERE id = 10", "DELETE FROM docs WHERE id = 11"}, false},
      {{"DELETE FROM docs WHERE id = 12"}, false},
      {{"INSERT INTO docs VALUES (0, 'fact', 1, 'n', 1, '[0,0,0,1]'::VECTOR(4))"}, false},
  };
  std::mt19937_64 rng(7);
  add(1, 300, rng);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statements.front());
    nearest("[0.5,0,0,0]", "kind = 'fact'");
    const std::shared_ptr<AnnCacheEntry> before = cached();
    ASSERT_NE(before, nullptr);
    const uint64_t builds = ann_scan_build_count();
    ASSERT_EQ(run(*conn_, "BEGIN"), "ok");
    for (const std::string& sql : c.statements) ASSERT_EQ(run(*conn_, sql), "ok");
    ASSERT_EQ(run(*conn_, "COMMIT"), "ok");
    EXPECT_EQ(cached() == before, c.kept);
    nearest("[0.5,0,0,0]", "kind = 'fact'");
    EXPECT_EQ(ann_scan_build_count() - builds, c.kept ? 0u : 1u);
    EXPECT_EQ(cached() == before, c.kept);
  }
}

// The same UPDATE through a prepared statement (the compiled road) keeps the
// index too; a rolled-back one changes nothing either way.
TEST_F(AnnUpdateKeepTest, PreparedAndRolledBackUpdatesKeepTheIndex) {
  std::mt19937_64 rng(8);
  add(1, 100, rng);
  nearest("[0,0.5,0,0]", "grp = 2");
  const std::shared_ptr<AnnCacheEntry> before = cached();
  ASSERT_NE(before, nullptr);
  for (int64_t id = 1; id <= 20; ++id) {
    ASSERT_EQ(run_params(*conn_, "UPDATE docs SET note = $1 WHERE id = $2", {Value::text("p"), Value::integer(id)}),
              "ok");
  }
  ASSERT_EQ(run(*conn_, "BEGIN"), "ok");
  ASSERT_EQ(run(*conn_, "UPDATE docs SET grp = 0"), "ok");
  ASSERT_EQ(run(*conn_, "ROLLBACK"), "ok");
  EXPECT_EQ(cached(), before);
  nearest("[0,0.5,0,0]", "grp = 2");
  EXPECT_EQ(cached(), before);
}

// What may change a stored row beyond the SET list drops the index: a
// generated filter column computed from an updated one, and a BEFORE
// UPDATE trigger.
TEST_F(AnnUpdateKeepTest, GeneratedColumnsAndTriggersDropTheIndex) {
  ASSERT_EQ(run(*conn_,
                "CREATE TABLE gen(id INTEGER PRIMARY KEY, a INTEGER, b INTEGER GENERATED ALWAYS AS (a % 3) STORED, "
                "emb VECTOR(2))"),
            "ok");
  ASSERT_EQ(run(*conn_, "CREATE INDEX gen_ann ON gen USING ann (emb) WITH (metric = 'l2', filters = 'b')"), "ok");
  ASSERT_EQ(run(*conn_, "CREATE TABLE log(x INTEGER)"), "ok");
  for (int i = 1; i <= 40; ++i) {
    ASSERT_EQ(run(*conn_, fmt::format("INSERT INTO gen (id, a, emb) VALUES ({0}, {0}, '[{0},1]'::VECTOR(2))", i)),
              "ok");
  }
  auto query = [&] {
    auto r = conn_->query("SELECT id FROM gen WHERE b = 1 ORDER BY emb <-> '[3,1]'::VECTOR(2) LIMIT 3", {});
    ASSERT_TRUE(r) << r.error().display();
  };
  query();
  uint64_t builds = ann_scan_build_count();
  ASSERT_EQ(run(*conn_, "UPDATE gen SET a = a + 1 WHERE id = 5"), "ok");
  query();
  EXPECT_EQ(ann_scan_build_count() - builds, 1u);

  // With a BEFORE UPDATE trigger on the table, an UPDATE of any column does.
  ASSERT_EQ(run(*conn_, "CREATE TRIGGER t BEFORE UPDATE ON docs FOR EACH ROW BEGIN INSERT INTO log VALUES (1); END"),
            "ok");
  std::mt19937_64 rng(9);
  add(1, 50, rng);
  nearest("[0,0,0.5,0]", "grp = 1");
  builds = ann_scan_build_count();
  ASSERT_EQ(run(*conn_, "UPDATE docs SET note = 'z' WHERE id = 3"), "ok");
  nearest("[0,0,0.5,0]", "grp = 1");
  EXPECT_EQ(ann_scan_build_count() - builds, 1u);
}

// Seeded mixes of writes, one to three a transaction: after each commit the
// cached index (kept or not) answers exactly as a fresh build at the same
// snapshot and as the exact road.
TEST_F(AnnUpdateKeepTest, KeptIndexAnswersAsAFreshBuildAndTheExactRoad) {
  std::mt19937_64 rng(20261215);
  add(1, 400, rng);
  int64_t next_id = 401;
  const char* const filters[] = {"kind = 'fact'", "grp IN (1, 2)", "kind = 'note' AND score > 2"};
  int kept = 0;
  std::shared_ptr<AnnCacheEntry> last;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(run(*conn_, "BEGIN"), "ok");
    const int writes = 1 + static_cast<int>(rng() % 3);
    for (int w = 0; w < writes; ++w) {
      const int64_t id = 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(next_id - 1));
      std::string sql;
      switch (rng() % 10) {
        case 0: case 1: case 2: case 3:
          sql = fmt::format("UPDATE docs SET note = 'r{}', score = {} WHERE id = {}", round, rng() % 7, id);
          break;
        case 4: sql = fmt::format("UPDATE docs SET grp = {} WHERE id = {}", rng() % 4, id); break;
        case 5: sql = fmt::format("UPDATE docs SET emb = '{}'::VECTOR(4) WHERE id = {}", vector_text(rng), id); break;
        case 6: sql = fmt::format("UPDATE docs SET id = {} WHERE id = {}", next_id++, id); break;
        case 7: sql = fmt::format("DELETE FROM docs WHERE id = {}", id); break;
        default: sql = insert_sql(next_id++, rng); break;
      }
      SCOPED_TRACE(sql);
      ASSERT_EQ(run(*conn_, sql), "ok");
    }
    ASSERT_EQ(run(*conn_, "COMMIT"), "ok");
    if (last && cached() == last) ++kept;
    for (const char* where : filters) {
      const std::string q = vector_text(rng);
      const std::vector<std::string> served = nearest(q, where);
      const std::shared_ptr<AnnCacheEntry> serving = cached();
      ASSERT_NE(serving, nullptr);
      // A fresh build at the same snapshot, then the served entry put back.
      db_->extensions()->lock().erase(std::string(kKey));
      const uint64_t builds = ann_scan_build_count();
      EXPECT_EQ(nearest(q, where), served) << where;
      EXPECT_EQ(ann_scan_build_count() - builds, 1u);
      db_->extensions()->lock().put<AnnCacheEntry>(std::string(kKey), serving);
      EXPECT_EQ(nearest(q, where, true), served) << where;
      last = serving;
    }
  }
  // The mix keeps the index across a good share of its commits.
  EXPECT_GT(kept, 10);
}

}  // namespace
}  // namespace dz::sql::testing
