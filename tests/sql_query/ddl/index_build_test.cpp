// Index builds in key order against two oracles: the entries a row-by-row
// maintenance writes for the same rows, and the table-order build. REINDEX
// must give the same trees again; a unique build over duplicates fails
// without leaving anything behind.
#include <gtest/gtest.h>

#include <random>

#include "ddl_fixture.hpp"
#include "sql/ddl/index_ddl.hpp"
#include "sql/ddl/index_fill.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/schema/read_txn_catalog.hpp"
#include "sql/schema/index_build.hpp"
#include "sql/schema/index_keys.hpp"

namespace dz::sql::ddl::testing {
namespace {

Value I(int64_t v) { return Value::integer(v); }
Value T(std::string_view s) { return Value::text(s); }

struct Seeded {
  std::mt19937_64 rng;
  explicit Seeded(uint64_t seed) : rng(seed) {}
  uint64_t below(uint64_t n) { return rng() % n; }
  std::string word() {
    static const char* const words[] = {"Apple", "apple", "APPLE", "pear", "Pear ", "fig", "kiwi", "Fig", "", "z"};
    return words[below(10)];
  }
};

// Rows of t(id, a INT, s TEXT, u INT, doc TEXT, j JSON) with NULLs, case
// variants, trailing spaces and a u column that is unique except for NULLs.
std::vector<std::vector<Value>> random_rows(Seeded& r, size_t n) {
  std::vector<int64_t> unique_values(n);
  for (size_t i = 0; i < n; ++i) unique_values[i] = static_cast<int64_t>(i * 7 % 1009) - 300;
  std::vector<std::vector<Value>> rows;
  for (size_t i = 0; i < n; ++i) {
    std::vector<Value> row;
    row.push_back(I(static_cast<int64_t>(i * 3 + r.below(3))));
    row.push_back(r.below(8) == 0 ? Value::null() : I(static_cast<int64_t>(r.below(40)) - 20));
    row.push_back(r.below(9) == 0 ? Value::null() : T(r.word()));
    row.push_back(r.below(10) == 0 ? Value::null() : I(unique_values[i]));
    row.push_back(T(r.word() + " " + r.word() + " running runs"));
    row.push_back(Value::json("{\"k\": " + std::to_string(r.below(5)) + ", \"w\": \"" + r.word() + "\"}"));
    rows.push_back(std::move(row));
  }
  return rows;
}

const char* const kTable = "(id INT PRIMARY KEY, a INT, s TEXT, u INT, doc TEXT, j JSON)";

struct IndexCase {
  const char* name;
  const char* definition;  // after "CREATE ... INDEX name ON t"
  bool unique;
  bool inverted;
};
const IndexCase kIndexes[] = {
    {"ia", "(a)", false, false},
    {"ias", "(a, s)", false, false},
    {"iu", "(u)", true, false},
    {"inocase", "(s COLLATE NOCASE)", false, false},
    {"irtrim", "(s COLLATE RTRIM, a)", false, false},
    {"ipartial", "(a) WHERE a > 0", false, false},
    {"iexpr", "((a * 2 + 1), lower(s))", false, false},
    {"iuexpr", "((u + 1))", true, false},
    {"igin", "USING GIN (j)", false, true},
    {"ifts", "USING FTS (doc)", false, true},
};

std::string create_sql(const IndexCase& c, std::string_view table) {
  return std::string("CREATE ") + (c.unique ? "UNIQUE " : "") + "INDEX " + c.name + "_" + std::string(table) +
         " ON " + std::string(table) + " " + c.definition;
}

TEST(IndexBuild, KeyOrderBuildsEqualRowByRowMaintenanceAndReindex) {
  for (uint64_t seed : {11u, 12u, 13u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Seeded r(seed);
    DdlDb db;
    const auto rows = random_rows(r, 300 + r.below(300));
    // "live" holds its indexes before the rows arrive, "bulk" gets them built.
    db.ok(std::string("CREATE TABLE live ") + kTable);
    db.ok(std::string("CREATE TABLE bulk ") + kTable);
    for (const IndexCase& c : kIndexes) {
      if (!c.inverted) db.ok(create_sql(c, "live"));
    }
    db.insert("live", rows);
    db.insert("bulk", rows);
    for (const IndexCase& c : kIndexes) db.ok(create_sql(c, "bulk"));
    for (const IndexCase& c : kIndexes) {
      SCOPED_TRACE(c.name);
      const TreeEntries built = db.tree(index_tree_name("bulk", std::string(c.name) + "_bulk"));
      if (!c.inverted) {
        EXPECT_EQ(built, db.tree(index_tree_name("live", std::string(c.name) + "_live")));
      } else {
        EXPECT_FALSE(built.empty());
      }
    }
    std::map<std::string, TreeEntries> before;
    for (const IndexCase& c : kIndexes) {
      const std::string tree = index_tree_name("bulk", std::string(c.name) + "_bulk");
      before[tree] = db.tree(tree);
    }
    const char* const reindexes[] = {"REINDEX TABLE bulk", "REINDEX INDEX ia_bulk", "REINDEX"};
    for (const char* sql : reindexes) {
      db.ok(sql);
      for (const auto& [tree, entries] : before) EXPECT_EQ(db.tree(tree), entries) << sql << " " << tree;
    }
  }
}

// The table-order build of the catalog layer, into a tree of its own, gives
// the same entries as the key-order build.
TEST(IndexBuild, KeyOrderEqualsTableOrder) {
  Seeded r(21);
  DdlDb db;
  db.ok(std::string("CREATE TABLE t ") + kTable);
  db.insert("t", random_rows(r, 700));
  for (const IndexCase& c : kIndexes) {
    if (c.inverted) continue;
    db.ok(create_sql(c, "t"));
  }
  db.begin();
  const TableSchema& t = *db.schema().table("t");
  for (const IndexDef& index : t.indexes) {
    const std::string oracle = "oracle_" + index.name;
    ASSERT_TRUE(db.scope()->catalog.create_table(oracle).has_value());
    const IndexBuildContext ctx = *build_index(t, index, nullptr);
    ASSERT_TRUE(build_fts_index_for_table(ctx, db.scope()->catalog, oracle).has_value());
    EXPECT_EQ(db.tree(oracle), db.tree(index_tree_name("t", index.name))) << index.name;
  }
  db.rollback();
}

TEST(IndexBuild, UniqueDuplicatesFailLeavingNothing) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INT PRIMARY KEY, a INT, s TEXT)");
  db.ok("CREATE TABLE other (id INT PRIMARY KEY)");
  db.ok("CREATE INDEX taken ON other (id)");
  db.insert("t", {{I(1), I(5), T("x")}, {I(2), Value::null(), T("X")}, {I(3), Value::null(), T("y")},
                  {I(4), I(5), T("z")}});
  EXPECT_EQ(db.error("CREATE UNIQUE INDEX i ON t (a)"), "unique constraint violated on index 'i'");
  EXPECT_EQ(db.error("CREATE UNIQUE INDEX i ON t (s COLLATE NOCASE)"), "unique constraint violated on index 'i'");
  EXPECT_TRUE(db.schema().table("t")->indexes.empty());
  EXPECT_FALSE(db.tree_exists("__idx_t_i"));
  // NULLs never collide; a partial index leaves the duplicate out.
  db.ok("CREATE UNIQUE INDEX i ON t (a) WHERE id < 4");
  EXPECT_EQ(db.tree("__idx_t_i").size(), 3u);
  EXPECT_EQ(db.error("CREATE INDEX TAKEN ON t (a)"), "index 'taken' already exists");
  EXPECT_TRUE(db.run("CREATE INDEX IF NOT EXISTS taken ON t (a)").has_value());
  EXPECT_EQ(db.error("CREATE INDEX j ON t (nope)"), "column 'nope' not found");
  EXPECT_EQ(db.error("CREATE INDEX j ON nope (a)"), "table 'nope' not found");
  EXPECT_EQ(db.error("DROP INDEX nope"), "index 'nope' not found");
  EXPECT_EQ(db.error("REINDEX INDEX nope"), "index 'nope' not found");
  db.ok("DROP INDEX I");
  EXPECT_FALSE(db.tree_exists("__idx_t_i"));
  EXPECT_TRUE(db.reload().table("t")->indexes.empty());
}

TEST(IndexBuild, CompactArenaOrdersKeysAsTheTreeDoes) {
  CompactEntryArena arena(4);
  const std::vector<std::vector<uint8_t>> keys = {{2, 0}, {1}, {2}, {}, {1, 255}, {1, 0}};
  for (const auto& k : keys) ASSERT_TRUE(arena.add(k, std::vector<uint8_t>{static_cast<uint8_t>(k.size())}));
  std::vector<std::vector<uint8_t>> ordered;
  for (uint32_t i : arena.key_order()) {
    ordered.emplace_back(arena.key(i).begin(), arena.key(i).end());
    EXPECT_EQ(arena.value(i)[0], arena.key(i).size());
  }
  const std::vector<std::vector<uint8_t>> expected = {{}, {1}, {1, 0}, {1, 255}, {2}, {2, 0}};
  EXPECT_EQ(ordered, expected);
}

}  // namespace
}  // namespace dz::sql::ddl::testing

namespace dz::sql::ddl::testing {
namespace {

// The two phases of a concurrent build: rows collected on a snapshot, a row
// committed meanwhile, and the write phase reading again through the write
// transaction because the commit generation moved.
TEST(IndexBuild, ConcurrentPhasesIndexRowsCommittedBetweenThem) {
  DdlDb db;
  db.ok("CREATE TABLE t (id INT PRIMARY KEY, a INT)");
  db.insert("t", {{I(1), I(10)}, {I(2), I(-3)}, {I(3), I(30)}});
  auto parsed = parse_sql("CREATE UNIQUE INDEX CONCURRENTLY ia ON t (a) WHERE a > 0", false);
  ASSERT_TRUE(parsed.has_value());
  const CreateIndexStmt& stmt = std::get<CreateIndexStmt>(parsed->v);
  const TableSchema table = *db.schema().table("t");
  const IndexDef def = *create_index(stmt, table, "ia");
  const IndexBuildContext ctx = *build_index(table, def, nullptr);

  const uint64_t seen = db.manager().generation();
  CollectedRows collected;
  {
    txn::ReadTxn r = db.manager().begin_read();
    ReadTxnCatalog snapshot(r);
    auto rows = collect_index_rows(ctx, snapshot, "t");
    ASSERT_TRUE(rows.has_value()) << rows.error().display();
    collected = std::move(*rows);
  }
  EXPECT_EQ(collected.count(), 2u);  // the predicate left a = -3 out
  db.insert("t", {{I(4), I(40)}});
  db.begin();
  ASSERT_NE(db.manager().generation(), seen);
  auto again = collect_index_rows_in_txn(ctx, db.scope()->catalog, "t");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->count(), 3u);
  ASSERT_TRUE(db.scope()->catalog.create_table("__idx_t_ia").has_value());
  ASSERT_TRUE(write_index_rows(ctx, db.scope()->catalog, "__idx_t_ia", *again).has_value());
  const TreeEntries written = db.tree("__idx_t_ia");
  db.rollback();
  db.ok("CREATE UNIQUE INDEX ia ON t (a) WHERE a > 0");
  EXPECT_EQ(written, db.tree("__idx_t_ia"));
  EXPECT_EQ(written.size(), 3u);

  // Duplicates among collected rows fail before anything is written.
  db.ok("DROP INDEX ia");
  db.insert("t", {{I(5), I(40)}});
  db.begin();
  auto dup_rows = collect_index_rows_in_txn(ctx, db.scope()->catalog, "t");
  ASSERT_TRUE(db.scope()->catalog.create_table("__idx_t_ib").has_value());
  auto dup = write_index_rows(ctx, db.scope()->catalog, "__idx_t_ib", *dup_rows);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().display(), "unique constraint violated on index 'ia'");
  EXPECT_TRUE(db.tree("__idx_t_ib").empty());
  db.rollback();
}

}  // namespace
}  // namespace dz::sql::ddl::testing
