#include <gtest/gtest.h>

#include "memory_catalog.hpp"
#include "sql/schema/catalog_load.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/schema/names.hpp"
#include "test_support.hpp"

namespace dz::sql {
namespace {

using testing::column;
using testing::MemoryDatabase;
using testing::MemoryWriteTxn;

ForeignKeyConstraint fk_to(std::string parent, std::vector<uint16_t> cols, std::vector<std::string> refs,
                           std::optional<std::string> name = std::nullopt) {
  ForeignKeyConstraint fk;
  fk.name = std::move(name);
  fk.columns = std::move(cols);
  fk.foreign_table = std::move(parent);
  fk.referred_columns = std::move(refs);
  return fk;
}

class ConstraintIndexes : public ::testing::Test {
 protected:
  void define(const TableSchema& t, std::vector<std::vector<Value>> rows = {}) {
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

  MemoryDatabase db;
};

TableSchema nocase_key(std::string name) {
  return testing::make_table(std::move(name), {testing::collated(column("k", ValueKind::Text, false), Collation::NoCase)},
                             {0});
}

TEST_F(ConstraintIndexes, CollatedKeyGetsItsEqualityIndex) {
  define(nocase_key("t"), {{Value::text("A")}, {Value::text("b")}});
  Schema s;
  MemoryWriteTxn txn(db);
  auto outcome = s.load(db.handle(), txn);
  ASSERT_TRUE(outcome) << outcome.error().display();
  ASSERT_TRUE(std::holds_alternative<ConstraintIndexesResolved>(*outcome));
  const IndexDef* pk = s.table("t")->find_index("__pk_t");
  ASSERT_NE(pk, nullptr);
  EXPECT_TRUE(pk->unique);
  EXPECT_EQ(std::get<ColumnKey>(pk->keys[0]).collation, Collation::NoCase);
  EXPECT_EQ(txn.trees().at("__idx_t___pk_t").entries.size(), 2u);
  EXPECT_FALSE(s.missing_pk_index_table);
  EXPECT_EQ(s.validation.kind, Validation::Kind::Current);
  // The stored definition carries the index too.
  txn.commit();
  Schema again;
  testing::MemorySnapshot snap(db);
  ASSERT_TRUE(again.load_cached(db.handle(), snap));
  EXPECT_NE(again.table("t")->find_index("__pk_t"), nullptr);
  EXPECT_FALSE(again.missing_pk_index_table);
}

TEST_F(ConstraintIndexes, DuplicatesUnderTheCollationRollEverythingBack) {
  define(nocase_key("t"), {{Value::text("A")}, {Value::text("a")}});
  Schema s;
  MemoryWriteTxn txn(db);
  auto outcome = s.load(db.handle(), txn);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(),
            "unique constraint violated on index 'primary key of 't' under its declared collation'");
  EXPECT_EQ(txn.trees().count("__idx_t___pk_t"), 0u);
  EXPECT_EQ(s.table("t")->find_index("__pk_t"), nullptr);
  EXPECT_EQ(s.missing_pk_index_table, "t");
}

TEST_F(ConstraintIndexes, NamesAvoidClashes) {
  TableSchema other = testing::make_table("o", {column("id", ValueKind::Integer)}, {0});
  other.indexes.push_back(testing::plain_index("__pk_t", {0}));
  other.indexes.push_back(testing::plain_index("__pk_t_1", {0}));
  define(other);
  define(nocase_key("t"));
  TableSchema p = testing::make_table("p", {column("id", ValueKind::Integer)}, {0});
  define(p);
  TableSchema c = testing::make_table(
      "c", {column("id", ValueKind::Integer), column("p1", ValueKind::Integer), column("p2", ValueKind::Integer),
            column("p3", ValueKind::Integer)},
      {0});
  c.foreign_keys = {fk_to("p", {1}, {"id"}), fk_to("p", {2}, {"id"}), fk_to("p", {3}, {"id"}, "parent_ref"),
                    fk_to("p", {1}, {"id"})};
  define(c);
  Schema s;
  MemoryWriteTxn txn(db);
  auto outcome = s.load(db.handle(), txn);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_NE(s.table("t")->find_index("__pk_t_2"), nullptr);
  const TableSchema* child = s.table("c");
  std::vector<std::string> names;
  for (const IndexDef& index : child->indexes) names.push_back(index.name);
  EXPECT_EQ(names, (std::vector<std::string>{"__fk_c_0", "__fk_c_1", "__fk_c_parent_ref"}));
  EXPECT_EQ(txn.trees().count("__idx_c___fk_c_0"), 1u);
  EXPECT_FALSE(s.missing_fk_index_table);
}

TEST_F(ConstraintIndexes, UnresolvableForeignKeysDoNotBlockWrites) {
  TableSchema p = testing::make_table("p", {column("id", ValueKind::Integer), column("code", ValueKind::Text)}, {0});
  define(p);
  TableSchema c = testing::make_table("c", {column("id", ValueKind::Integer), column("ref", ValueKind::Text)}, {0});
  c.foreign_keys = {fk_to("p", {1}, {"code"}), fk_to("gone", {1}, {"id"})};
  define(c);
  for (int i = 0; i < 2; ++i) {
    Schema s;
    MemoryWriteTxn txn(db);
    auto outcome = s.load(db.handle(), txn);
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_TRUE(std::holds_alternative<ConstraintIndexesSkipped>(*outcome));
    EXPECT_TRUE(s.table("c")->indexes.empty());
  }
}

TEST_F(ConstraintIndexes, SkippedWithoutNotes) {
  define(testing::make_table("p", {column("id", ValueKind::Integer)}, {0}));
  Schema s;
  MemoryWriteTxn txn(db);
  auto outcome = s.load(db.handle(), txn);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(std::holds_alternative<ConstraintIndexesSkipped>(*outcome));
  EXPECT_EQ(*txn.savepoint(), 1u);  // none was taken before
}

}  // namespace
}  // namespace dz::sql
