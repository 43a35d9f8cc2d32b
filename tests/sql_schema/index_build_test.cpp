#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "base/chacha.hpp"

#include "memory_catalog.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/schema/index_build.hpp"
#include "sql/schema/index_keys.hpp"
#include "test_support.hpp"

namespace dz::sql {
namespace {

using testing::column;
using testing::MemoryDatabase;
using testing::MemoryWriteTxn;

struct BuildFixture {
  MemoryDatabase db;
  MemoryWriteTxn txn{db};
  TableSchema table;

  explicit BuildFixture(TableSchema t) : table(std::move(t)) { EXPECT_TRUE(txn.create_table(table.name)); }

  void insert(const std::vector<Value>& row) {
    const testing::StoredEntry e = testing::stored_entry(table, row);
    ASSERT_TRUE(txn.table_insert(table.name, e.key, e.row, false));
  }

  Result<void, SqlError> build(const IndexDef& index) {
    const std::string tree = index_tree_name(table.name, index.name);
    DZ_CHECK(txn.create_table(tree));
    const IndexBuildContext ctx = DZ_TRY(build_index(table, index, &txn.cancel));
    return build_fts_index_for_table(ctx, txn, tree);
  }

  size_t entries(const IndexDef& index) const {
    return txn.trees().at(index_tree_name(table.name, index.name)).entries.size();
  }
};

TableSchema two_columns(DataType second) {
  return testing::make_table("t", {column("id", ValueKind::Integer, false), column("a", second)}, {0});
}

IndexDef inverted(InvertedIndexKind::Kind kind) {
  IndexDef index = testing::plain_index("i", {1});
  index.kind.kind = IndexKind::Kind::Inverted;
  index.kind.inverted.kind = kind;
  return index;
}

TEST(IndexBuild, UniqueIndexesCollideOnlyWithoutNulls) {
  BuildFixture dup(two_columns(ValueKind::Integer));
  dup.insert({Value::integer(1), Value::integer(1)});
  dup.insert({Value::integer(2), Value::integer(1)});
  auto r = dup.build(testing::plain_index("i", {1}, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "unique constraint violated on index 'i'");

  BuildFixture nulls(two_columns(ValueKind::Integer));
  nulls.insert({Value::integer(1), Value::integer(1)});
  nulls.insert({Value::integer(2), Value()});
  nulls.insert({Value::integer(3), Value()});
  const IndexDef unique = testing::plain_index("i", {1}, true);
  ASSERT_TRUE(nulls.build(unique));
  EXPECT_EQ(nulls.entries(unique), 3u);
}

TEST(IndexBuild, DefinitionChecks) {
  BuildFixture f(two_columns(ValueKind::Text));
  const CancelFlag* no_cancel = nullptr;
  EXPECT_EQ(build_index(f.table, inverted(InvertedIndexKind::Kind::Gin), no_cancel).error().display(),
            "unsupported: GIN index requires a JSON or JSONB column");
  IndexDef unique_gin = inverted(InvertedIndexKind::Kind::Gin);
  unique_gin.unique = true;
  EXPECT_EQ(build_index(f.table, unique_gin, no_cancel).error().display(),
            "unsupported: GIN index requires a JSON or JSONB column");
  IndexDef two_keys = inverted(InvertedIndexKind::Kind::Fts);
  two_keys.keys.emplace_back(ColumnKey{0, Collation::Binary});
  EXPECT_EQ(build_index(f.table, two_keys, no_cancel).error().display(),
            "unsupported: inverted index requires exactly one column key");
  IndexDef unique_fts = inverted(InvertedIndexKind::Kind::Fts);
  unique_fts.unique = true;
  EXPECT_EQ(build_index(f.table, unique_fts, no_cancel).error().display(),
            "unsupported: UNIQUE not supported on inverted indexes");
  BuildFixture ints(two_columns(ValueKind::Integer));
  EXPECT_EQ(build_index(ints.table, inverted(InvertedIndexKind::Kind::Fts), no_cancel).error().display(),
            "unsupported: FTS index requires a TEXT or TSVECTOR column, got INTEGER");
  EXPECT_EQ(build_index(ints.table, inverted(InvertedIndexKind::Kind::Ann), no_cancel).error().display(),
            "unsupported: ANN index requires a VECTOR column, got INTEGER");
}

TEST(IndexBuild, InvertedKinds) {
  BuildFixture ann(two_columns(DataType::vector(2)));
  const float v[] = {1, 2};
  ann.insert({Value::integer(1), Value::vector(v)});
  const IndexDef ann_index = inverted(InvertedIndexKind::Kind::Ann);
  ASSERT_TRUE(ann.build(ann_index));
  EXPECT_EQ(ann.entries(ann_index), 0u);

  BuildFixture fts(two_columns(ValueKind::Text));
  fts.insert({Value::integer(1), Value::text("hello world")});
  fts.insert({Value::integer(2), Value()});
  const IndexDef fts_index = inverted(InvertedIndexKind::Kind::Fts);
  ASSERT_TRUE(fts.build(fts_index));
  EXPECT_EQ(fts.entries(fts_index), 2u);  // one posting per word of row 1

  BuildFixture gin(two_columns(ValueKind::Json));
  gin.insert({Value::integer(1), Value::json("{\"a\": 1}")});
  gin.insert({Value::integer(2), Value()});
  const IndexDef gin_index = inverted(InvertedIndexKind::Kind::Gin);
  ASSERT_TRUE(gin.build(gin_index));
  EXPECT_EQ(gin.entries(gin_index), 2u);  // the member key, and the member with its scalar
}

TEST(IndexBuild, PartialAndExpressionIndexes) {
  BuildFixture f(testing::make_table(
      "t", {column("id", ValueKind::Integer, false), column("flag", ValueKind::Integer), column("name", ValueKind::Text)},
      {0}));
  f.insert({Value::integer(1), Value::integer(0), Value::text("Bob")});
  f.insert({Value::integer(2), Value(), Value::text("Al")});
  IndexDef partial = testing::plain_index("p", {2});
  partial.predicate_expr = Box<Expr>(testing::parse_test_expr("flag = 1"));
  partial.predicate_sql = "flag = 1";
  ASSERT_TRUE(f.build(partial));
  EXPECT_EQ(f.entries(partial), 0u);

  IndexDef lower;
  lower.name = "l";
  lower.keys.emplace_back(ExpressionKey{Box<Expr>(testing::parse_test_expr("lower(name)")), "lower(name)"});
  ASSERT_TRUE(f.build(lower));
  ASSERT_EQ(f.entries(lower), 2u);
  std::vector<uint8_t> want;
  encode_key_value(want, Value::text("bob"));
  encode_key_value(want, Value::integer(1));
  EXPECT_EQ(f.txn.trees().at("__idx_t_l").entries.count(testing::key_string(want)), 1u);
}

TEST(IndexBuild, CancellationAndStorageFailures) {
  BuildFixture f(two_columns(ValueKind::Integer));
  for (int64_t i = 0; i < 1000; ++i) f.insert({Value::integer(i), Value::integer(1)});
  IndexDef partial = testing::plain_index("p", {1});
  partial.predicate_expr = Box<Expr>(testing::parse_test_expr("a = 1"));
  partial.predicate_sql = "a = 1";

  f.txn.cancel = CancelFlag::make();
  f.txn.cancel_at_scanned = 500;
  auto r = f.build(partial);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "storage error: the operation was cancelled");
  EXPECT_EQ(f.txn.scanned, 500u);
  EXPECT_EQ(f.entries(partial), 0u);
  f.txn.cancel = CancelFlag();

  const auto savepoint = *f.txn.savepoint();
  f.txn.inserts = 0;
  f.txn.fail_at_insert = 7;
  const IndexDef plain = testing::plain_index("q", {1});
  auto failed = f.build(plain);
  ASSERT_FALSE(failed);
  ASSERT_NE(failed.error().storage_error(), nullptr);
  EXPECT_EQ(f.txn.inserts, 7u);
  EXPECT_EQ(f.entries(plain), 6u);
  ASSERT_TRUE(f.txn.rollback_to_savepoint(savepoint));
  EXPECT_EQ(f.txn.trees().count("__idx_t_q"), 0u);
}

// Random tables of NOCASE texts against an ordered set of folded keys: a
// unique build fails exactly when two non-NULL texts fold alike, and a
// successful one holds one entry per row.
TEST(IndexBuild, RandomUniqueBuildsAgainstAFoldedSet) {
  ChaCha12Rng rng = ChaCha12Rng::from_u64(0xC011A7E);
  for (int round = 0; round < 200; ++round) {
    BuildFixture f(two_columns(ValueKind::Text));
    std::set<std::string> folded;
    bool collide = false;
    const uint32_t rows = 1 + rng.next_below(12);
    for (uint32_t i = 0; i < rows; ++i) {
      if (rng.next_below(5) == 0) {
        f.insert({Value::integer(i), Value()});
        continue;
      }
      std::string text;
      for (uint32_t n = rng.next_below(3); n > 0; --n) text.push_back("aAbB "[rng.next_below(5)]);
      std::string key = text;
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      collide = collide || !folded.insert(key).second;
      f.insert({Value::integer(i), Value::text(text)});
    }
    const IndexDef index = testing::plain_index("i", {1}, true, {Collation::NoCase});
    auto built = f.build(index);
    SCOPED_TRACE(round);
    if (collide) {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().display(), "unique constraint violated on index 'i'");
    } else {
      ASSERT_TRUE(built) << built.error().display();
      EXPECT_EQ(f.entries(index), rows);
    }
  }
}

}  // namespace
}  // namespace dz::sql
