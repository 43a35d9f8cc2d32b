// The indexes a collated primary key and foreign keys need are written in
// key order: seeded tables, the trees after the load against the entries a
// row-by-row build gives, and a duplicate under the collation anywhere in
// the table found before anything is left behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <map>
#include <random>

#include "memory_catalog.hpp"
#include "sql/schema/catalog_load.hpp"
#include "sql/schema/index_build.hpp"
#include "test_support.hpp"

namespace dz::sql {
namespace {

using testing::column;
using testing::MemoryDatabase;
using testing::MemoryWriteTxn;

using Entries = std::map<std::string, std::vector<uint8_t>>;

void define(MemoryDatabase& db, const TableSchema& t, const std::vector<std::vector<Value>>& rows) {
  MemoryWriteTxn txn(db);
  ASSERT_TRUE(ensure_catalog_trees(txn));
  ASSERT_TRUE(Schema::store_table(txn, t));
  ASSERT_TRUE(txn.create_table(t.name));
  for (const auto& row : rows) {
    const testing::StoredEntry e = testing::stored_entry(t, row);
    ASSERT_TRUE(txn.table_insert(t.name, e.key, e.row, false));
  }
  txn.commit();
}

// The entries of `index`, one row at a time in table order.
Entries row_by_row(MemoryDatabase& db, const TableSchema& table, const IndexDef& index) {
  MemoryWriteTxn txn(db);
  const IndexBuildContext ctx = *build_index(table, index, nullptr);
  IndexBuildMaterial material = IndexEntryArena();
  std::vector<Value> scratch, row_key;
  for (const auto& [key, row] : txn.trees().at(table.name).entries) {
    const std::vector<uint8_t> k(key.begin(), key.end());
    EXPECT_TRUE(build_index_entries_for_row(ctx, k, row, scratch, row_key, material));
  }
  Entries out;
  const auto& arena = std::get<IndexEntryArena>(material);
  for (size_t i = 0; i < arena.size(); ++i) {
    out.emplace(std::string(arena.key(i).begin(), arena.key(i).end()),
                std::vector<uint8_t>(arena.value(i).begin(), arena.value(i).end()));
  }
  return out;
}

std::string random_word(std::mt19937& rng) {
  std::string w;
  for (size_t n = 1 + rng() % 6; n > 0; --n) w += static_cast<char>((rng() % 2 ? 'a' : 'A') + rng() % 5);
  return w;
}

TEST(ConstraintIndexOrder, TreesEqualARowByRowBuild) {
  const uint32_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (size_t rows : {size_t{0}, size_t{1}, size_t{300}, size_t{70'000}}) {
    MemoryDatabase db;
    // Parent keys unique under NOCASE, stored in binary order of their bytes.
    std::map<std::string, std::string> folded;
    while (folded.size() < rows) {
      std::string w = random_word(rng) + std::to_string(rng() % (rows + 1));
      std::string f = w;
      for (char& c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      folded.emplace(f, w);
    }
    const TableSchema p = testing::make_table(
        "p", {testing::collated(column("k", ValueKind::Text, false), Collation::NoCase), column("v", ValueKind::Integer)},
        {0});
    std::vector<std::vector<Value>> parent_rows;
    for (const auto& [f, w] : folded) parent_rows.push_back({Value::text(w), Value::integer(rng() % 7)});
    define(db, p, parent_rows);

    TableSchema c = testing::make_table("c", {column("id", ValueKind::Integer, false), column("ref", ValueKind::Text)},
                                        {0});
    ForeignKeyConstraint fk;
    fk.columns = {1};
    fk.foreign_table = "p";
    fk.referred_columns = {"k"};
    c.foreign_keys = {fk};
    std::vector<std::vector<Value>> child_rows;
    for (size_t i = 0; i < rows / 2; ++i) {
      // Repeated references, NULLs, and the parent's key in another case.
      Value ref;
      if (rng() % 8 != 0 && !parent_rows.empty()) {
        std::string w(parent_rows[rng() % parent_rows.size()][0].as_text());
        if (rng() % 2) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
        ref = Value::text(w);
      }
      child_rows.push_back({Value::integer(static_cast<int64_t>(rng() % (rows * 4 + 1))), ref});
    }
    std::map<int64_t, std::vector<Value>> by_id;
    for (auto& r : child_rows) by_id.emplace(r[0].as_integer(), r);
    child_rows.clear();
    for (auto& [id, r] : by_id) child_rows.push_back(r);
    define(db, c, child_rows);

    Schema s;
    MemoryWriteTxn txn(db);
    auto outcome = s.load(db.handle(), txn);
    ASSERT_TRUE(outcome) << outcome.error().display();
    ASSERT_TRUE(std::holds_alternative<ConstraintIndexesResolved>(*outcome));
    txn.commit();

    const TableSchema& pt = *s.table("p");
    const TableSchema& ct = *s.table("c");
    const IndexDef* pk = pt.find_index("__pk_p");
    const IndexDef* fk_index = ct.find_index("__fk_c_0");
    ASSERT_NE(pk, nullptr);
    ASSERT_NE(fk_index, nullptr);
    EXPECT_EQ(db.trees.at("__idx_p___pk_p").entries, row_by_row(db, pt, *pk)) << rows << " rows";
    EXPECT_EQ(db.trees.at("__idx_c___fk_c_0").entries, row_by_row(db, ct, *fk_index)) << rows << " rows";
    EXPECT_EQ(db.trees.at("__idx_p___pk_p").entries.size(), rows);
    EXPECT_EQ(db.trees.at("__idx_c___fk_c_0").entries.size(), child_rows.size());
  }
}

TEST(ConstraintIndexOrder, ADuplicateUnderTheCollationAnywhereLeavesNothing) {
  const uint32_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 20; ++round) {
    MemoryDatabase db;
    const size_t n = 2 + rng() % 500;
    std::vector<std::vector<Value>> rows;
    for (size_t i = 0; i < n; ++i) rows.push_back({Value::text("k" + std::to_string(i))});
    // One key again in upper case: its binary bytes differ, its NOCASE key not.
    const size_t twin = rng() % n;
    rows.push_back({Value::text("K" + std::to_string(twin))});
    const TableSchema t = testing::make_table(
        "t", {testing::collated(column("k", ValueKind::Text, false), Collation::NoCase)}, {0});
    define(db, t, rows);
    Schema s;
    MemoryWriteTxn txn(db);
    auto outcome = s.load(db.handle(), txn);
    ASSERT_FALSE(outcome) << "twin of row " << twin;
    EXPECT_EQ(outcome.error().display(),
              "unique constraint violated on index 'primary key of 't' under its declared collation'");
    EXPECT_EQ(txn.trees().count("__idx_t___pk_t"), 0u);
    EXPECT_EQ(s.table("t")->find_index("__pk_t"), nullptr);
  }
}

}  // namespace
}  // namespace dz::sql
