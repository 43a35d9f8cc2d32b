// CREATE INDEX CONCURRENTLY and REFRESH MATERIALIZED VIEW CONCURRENTLY
// outside transactions: refusals before any write, rows committed between
// the phases, unique and partial indexes, trees equal to a plain build,
// and a view redefined between the phases.
#include <cstdlib>
#include <string>
#include <random>

#include "connection_fixture.hpp"
#include "sql/connection/concurrent_ddl.hpp"
#include "sql/schema/read_txn_catalog.hpp"
#include "sql/schema/table_record.hpp"

namespace dz::sql::testing {
namespace {

using Entries = std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>>;

class ConcurrentDdlTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    c_ = open();
    ASSERT_NE(c_, nullptr);
  }
  void TearDown() override {
    set_between_concurrent_phases_for_testing({});
    c_.reset();
    ConnectionTest::TearDown();
  }
  void ok(std::string_view sql) { ASSERT_EQ(run(*c_, sql), "ok") << sql; }
  Entries tree(std::string_view name) {
    txn::ReadTxn snapshot = db_->begin_read();
    ReadTxnCatalog catalog(snapshot);
    Entries out;
    auto scanned = catalog.scan_tree(name, [&](ByteSpan k, ByteSpan v) -> Result<void, SqlError> {
      out.emplace_back(std::vector<uint8_t>(k.begin(), k.end()), std::vector<uint8_t>(v.begin(), v.end()));
      return {};
    });
    if (!scanned) ADD_FAILURE() << name << ": " << scanned.error().display();
    return out;
  }
  std::vector<uint8_t> definition(std::string_view table) {
    auto fresh = open();
    std::optional<TableSchema> t = fresh->table_schema(table);
    if (!t) return {};
    auto encoded = encode_table_schema(*t);
    return encoded ? *encoded : std::vector<uint8_t>{};
  }
  int64_t scalar(std::string_view sql) {
    auto r = c_->query(sql, {});
    return r && !r->rows.empty() ? r->rows[0][0].as_integer() : -1;
  }
  std::unique_ptr<Connection> c_;
};

TEST_F(ConcurrentDdlTest, RefusalsComeBeforeAnyWrite) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)");
  ok("CREATE INDEX i ON t (a)");
  // Another connection holds the writer: refusals from the snapshot phase
  // still answer with their own errors.
  auto writer = open();
  ASSERT_EQ(run(*writer, "BEGIN"), "ok");
  ASSERT_EQ(run(*writer, "INSERT INTO t VALUES (1, 1)"), "ok");
  EXPECT_EQ(run(*c_, "CREATE INDEX CONCURRENTLY j ON nope (a)"), "table 'nope' not found");
  EXPECT_EQ(run(*c_, "CREATE INDEX CONCURRENTLY j ON t (nope)"), "column 'nope' not found");
  ASSERT_EQ(run(*writer, "ROLLBACK"), "ok");

  const uint64_t generation = db_->manager().generation();
  EXPECT_EQ(run(*c_, "CREATE INDEX CONCURRENTLY IF NOT EXISTS i ON t (a)"), "ok");
  EXPECT_EQ(db_->manager().generation(), generation) << "nothing committed";
  EXPECT_EQ(run(*c_, "CREATE INDEX CONCURRENTLY i ON t (a)"), "index 'i' already exists");
  EXPECT_EQ(db_->manager().generation(), generation);
}

TEST_F(ConcurrentDdlTest, RowCommittedBetweenThePhasesIsIndexed) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)");
  ok("INSERT INTO t VALUES (1, 10), (2, 20)");
  auto other = open();
  int calls = 0;
  set_between_concurrent_phases_for_testing([&] {
    ++calls;
    EXPECT_EQ(run(*other, "INSERT INTO t VALUES (3, 30)"), "ok");
  });
  ok("CREATE INDEX CONCURRENTLY i ON t (a)");
  set_between_concurrent_phases_for_testing({});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(tree("__idx_t_i").size(), 3u);
  EXPECT_EQ(scalar("SELECT id FROM t WHERE a = 30"), 3);
  // A duplicate committed between the phases fails the unique build.
  set_between_concurrent_phases_for_testing([&] { EXPECT_EQ(run(*other, "INSERT INTO t VALUES (4, 10)"), "ok"); });
  EXPECT_EQ(run(*c_, "CREATE UNIQUE INDEX CONCURRENTLY u ON t (a)"), "unique constraint violated on index 'u'");
}

TEST_F(ConcurrentDdlTest, UniqueAndPartialIndexes) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)");
  ok("INSERT INTO t VALUES (1, 5), (2, 5), (3, -1), (4, -1), (5, 7)");
  const uint64_t generation = db_->manager().generation();
  EXPECT_EQ(run(*c_, "CREATE UNIQUE INDEX CONCURRENTLY u ON t (a)"), "unique constraint violated on index 'u'");
  EXPECT_EQ(db_->manager().generation(), generation);
  EXPECT_EQ(run(*c_, "DROP INDEX u"), "index 'u' not found");
  EXPECT_FALSE(c_->table_schema("t")->find_index("u"));
  // The duplicates all fail the predicate: the index builds.
  EXPECT_EQ(run(*c_, "CREATE UNIQUE INDEX CONCURRENTLY p ON t (a) WHERE a > 0"), "unique constraint violated on index 'p'");
  ok("CREATE UNIQUE INDEX CONCURRENTLY u ON t (a) WHERE a > 6");
  EXPECT_EQ(tree("__idx_t_u").size(), 1u) << "rows the predicate excludes are not listed";
}

// Every index kind over seeded tables: a concurrent build and a plain one
// give the same definition and the same tree, byte for byte.
TEST_F(ConcurrentDdlTest, ConcurrentBuildsEqualPlainBuilds) {
  struct Kind {
    const char* name;
    const char* definition;
  };
  const Kind kinds[] = {
      {"plain", "INDEX k ON t (a, s)"},
      {"unique", "UNIQUE INDEX k ON t (u)"},
      {"partial", "INDEX k ON t (s) WHERE a > 0"},
      {"expression", "INDEX k ON t ((a * 2 + 1), lower(s))"},
      {"gin", "INDEX k ON t USING GIN (j)"},
      {"fts", "INDEX k ON t USING FTS (doc)"},
      {"ann", "INDEX k ON t USING ANN (v)"},
  };
  const uint64_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const char* const words[] = {"apple", "Pear", "fig", "running", "runs", "kiwi", ""};
  for (const Kind& kind : kinds) {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(std::string(kind.name) + " round " + std::to_string(round));
      ok("DROP TABLE IF EXISTS t");
      ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, s TEXT, u INTEGER, doc TEXT, j JSONB, v VECTOR(3))");
      const int rows = 1 + static_cast<int>(rng() % 60);
      std::string values;
      for (int i = 0; i < rows; ++i) {
        const auto w = [&] { return std::string(words[rng() % 7]); };
        values += (i ? ", (" : "(") + std::to_string(i * 3 + static_cast<int>(rng() % 3)) + ", " +
                  (rng() % 6 == 0 ? std::string("NULL") : std::to_string(static_cast<int>(rng() % 20) - 10)) + ", '" +
                  w() + "', " + (rng() % 5 == 0 ? std::string("NULL") : std::to_string(i * 7)) + ", '" + w() + " " +
                  w() + "', '{\"k\": " + std::to_string(rng() % 4) + "}', CAST('[" + std::to_string(rng() % 9) +
                  ", " + std::to_string(rng() % 9) + ", 1]' AS VECTOR(3)))";
      }
      ok("INSERT INTO t VALUES " + values);
      ok(std::string("CREATE ") + kind.definition);
      const Entries plain = tree("__idx_t_k");
      const std::vector<uint8_t> plain_definition = definition("t");
      ok("DROP INDEX k");
      const std::string concurrent = std::string(kind.definition).replace(std::string(kind.definition).find("INDEX"), 5,
                                                                         "INDEX CONCURRENTLY");
      ok("CREATE " + concurrent);
      EXPECT_EQ(tree("__idx_t_k"), plain);
      EXPECT_EQ(definition("t"), plain_definition);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST_F(ConcurrentDdlTest, ConcurrentRefresh) {
  ok("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)");
  ok("INSERT INTO t VALUES (1, 10), (2, 20)");
  ok("CREATE MATERIALIZED VIEW mv AS SELECT id, a FROM t WITH NO DATA");
  EXPECT_EQ(run(*c_, "REFRESH MATERIALIZED VIEW CONCURRENTLY mv"),
            "unsupported: REFRESH MATERIALIZED VIEW CONCURRENTLY cannot be used when the materialized view 'mv' is "
            "not populated");
  ok("REFRESH MATERIALIZED VIEW mv");
  EXPECT_EQ(run(*c_, "REFRESH MATERIALIZED VIEW CONCURRENTLY mv"),
            "unsupported: cannot refresh materialized view 'mv' concurrently — it requires a UNIQUE index");
  EXPECT_EQ(run(*c_, "REFRESH MATERIALIZED VIEW CONCURRENTLY nope"), "table 'nope' not found");
  ok("CREATE UNIQUE INDEX mv_id ON mv (id)");
  ok("INSERT INTO t VALUES (3, 30)");
  ok("REFRESH MATERIALIZED VIEW CONCURRENTLY mv");
  EXPECT_EQ(scalar("SELECT count(*) FROM mv"), 3);
  EXPECT_EQ(tree("__idx_mv_mv_id").size(), 3u);

  // Redefined by another connection between the phases: refused, rows kept.
  auto other = open();
  ok("INSERT INTO t VALUES (4, 40)");
  set_between_concurrent_phases_for_testing([&] {
    EXPECT_EQ(run(*other, "DROP MATERIALIZED VIEW mv"), "ok");
    EXPECT_EQ(run(*other, "CREATE MATERIALIZED VIEW mv AS SELECT id, a + 1 AS a FROM t WHERE id < 3"), "ok");
  });
  EXPECT_EQ(run(*c_, "REFRESH MATERIALIZED VIEW CONCURRENTLY mv"),
            "invalid value: materialized view definition changed during concurrent refresh");
  set_between_concurrent_phases_for_testing({});
  EXPECT_EQ(scalar("SELECT count(*) FROM mv"), 2) << "the new view's rows, untouched by the refused refresh";
  EXPECT_EQ(scalar("SELECT sum(a) FROM mv"), 32);
}

}  // namespace
}  // namespace dz::sql::testing
