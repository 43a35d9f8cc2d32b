#include <gtest/gtest.h>

#include "memory_catalog.hpp"
#include "sql/schema/catalog_load.hpp"
#include "sql/schema/names.hpp"
#include "sql/schema/table_record.hpp"
#include "test_support.hpp"

namespace dz::sql {
namespace {

using testing::column;
using testing::MemoryDatabase;
using testing::MemorySnapshot;
using testing::MemoryWriteTxn;

TableSchema simple(std::string name) { return testing::make_table(std::move(name), {column("id", ValueKind::Integer)}, {0}); }

void create_table(MemoryDatabase& db, const TableSchema& t) {
  MemoryWriteTxn txn(db);
  ASSERT_TRUE(ensure_catalog_trees(txn));
  ASSERT_TRUE(Schema::store_table(txn, t));
  ASSERT_TRUE(txn.create_table(t.name));
  txn.commit();
}

TEST(CatalogLoad, EmptyDatabase) {
  MemoryDatabase db;
  Schema s;
  MemorySnapshot snap(db);
  ASSERT_TRUE(s.load_cached(db.handle(), snap));
  EXPECT_TRUE(s.tables.empty());
  for (const CatalogTreeState& st : s.catalog_state) EXPECT_FALSE(st.present);
  EXPECT_EQ(s.manager_id, db.manager_id);

  Schema w;
  MemoryWriteTxn txn(db);
  auto outcome = w.load(db.handle(), txn);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_TRUE(std::holds_alternative<ConstraintIndexesSkipped>(*outcome));
  EXPECT_EQ(txn.trees().size(), 4u);
  for (const CatalogTreeState& st : w.catalog_state) EXPECT_TRUE(st.present);
}

TEST(CatalogLoad, ReuseRevalidateAndRebuild) {
  MemoryDatabase db;
  create_table(db, simple("a"));
  Schema s;
  {
    MemorySnapshot snap(db);
    ASSERT_TRUE(s.load_cached(db.handle(), snap));
    EXPECT_EQ(snap.entries_read, 1u);
  }
  ASSERT_NE(s.table("a"), nullptr);
  {
    MemorySnapshot again(db);  // nothing committed in between
    ASSERT_TRUE(s.load_cached(db.handle(), again));
    EXPECT_EQ(again.states_read, 0u);
    EXPECT_EQ(again.entries_read, 0u);
  }
  {
    MemoryWriteTxn txn(db);  // a commit that touches an ordinary table only
    txn.put("a", "k", {1});
    txn.commit();
    MemorySnapshot snap(db);
    const uint64_t g = s.generation;
    ASSERT_TRUE(s.load_cached(db.handle(), snap));
    EXPECT_EQ(snap.states_read, 4u);
    EXPECT_EQ(snap.entries_read, 0u);
    EXPECT_EQ(s.generation, g);
  }
  // This connection's TEMP table, then CREATE TABLE committed elsewhere.
  s.register_table(simple("__temp_1_t"));
  s.register_temp_alias("t", "__temp_1_t");
  s.register_temp_alias("gone", "__temp_1_gone");
  create_table(db, simple("__temp_1_t"));
  create_table(db, simple("b"));
  {
    MemorySnapshot snap(db);
    const uint64_t g = s.generation;
    ASSERT_TRUE(s.load_cached(db.handle(), snap));
    EXPECT_EQ(s.generation, g + 1);
    EXPECT_NE(s.table("b"), nullptr);
    EXPECT_EQ(s.temp_aliases.count("t"), 1u);
    EXPECT_EQ(s.temp_aliases.count("gone"), 0u);
  }
}

TEST(CatalogLoad, RolledBackDdlDisappears) {
  MemoryDatabase db;
  create_table(db, simple("a"));
  Schema s;
  {
    MemoryWriteTxn txn(db);
    ASSERT_TRUE(s.load(db.handle(), txn));
    TableSchema b = simple("b");
    ASSERT_TRUE(Schema::store_table(txn, b));
    s.register_table(b);
    ASSERT_TRUE(mark_catalog_current(s, txn));
    ASSERT_NE(s.table("b"), nullptr);
    // rolled back: never committed
  }
  MemorySnapshot snap(db);
  ASSERT_TRUE(s.load_cached(db.handle(), snap));
  EXPECT_EQ(s.table("b"), nullptr);
  EXPECT_NE(s.table("a"), nullptr);
}

TEST(CatalogLoad, UpperCaseTableNamesStayReachable) {
  MemoryDatabase db;
  create_table(db, simple("Mixed"));
  Schema s;
  MemorySnapshot snap(db);
  ASSERT_TRUE(s.load_cached(db.handle(), snap));
  ASSERT_NE(s.table("mixed"), nullptr);
  EXPECT_EQ(s.table("MIXED")->name, "Mixed");
}

TEST(CatalogLoad, FailuresLeaveTheSchemaAlone) {
  MemoryDatabase db;
  create_table(db, simple("a"));
  Schema s;
  {
    MemorySnapshot snap(db);
    ASSERT_TRUE(s.load_cached(db.handle(), snap));
  }
  const uint64_t g = s.generation;
  {
    MemoryWriteTxn txn(db);
    txn.put(std::string(kViewsTree), "v1", {9});  // undecodable
    txn.put(std::string(kViewsTree), "v2", *encode_view_def(ViewDef{"v2", "SELECT 1", {}}));
    ASSERT_TRUE(Schema::store_table(txn, simple("b")));
    txn.commit();
  }
  for (int i = 0; i < 2; ++i) {
    MemorySnapshot snap(db);
    auto r = s.load_cached(db.handle(), snap);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid value: invalid view definition version");
    EXPECT_EQ(s.table("b"), nullptr);
    EXPECT_EQ(s.generation, g);
  }
  MemorySnapshot other(db);
  other.manager_ = 99;
  EXPECT_EQ(s.load_cached(db.handle(), other).error().display(),
            "invalid value: transaction belongs to a different database manager");
  MemoryWriteTxn txn(db);
  txn.manager_override = 99;
  EXPECT_EQ(s.load(db.handle(), txn).error().display(),
            "invalid value: transaction belongs to a different database manager");
  MemorySnapshot cancelled(db);
  cancelled.cancel = CancelFlag::make();
  cancelled.cancel.cancel();
  EXPECT_TRUE(s.load_cached(db.handle(), cancelled).error().is_interrupted());
}

TEST(CatalogLoad, TriggersListedByName) {
  MemoryDatabase db;
  create_table(db, simple("t"));
  {
    MemoryWriteTxn txn(db);
    for (const char* name : {"b_trig", "a_trig"}) {
      TriggerDef t;
      t.name = name;
      t.target = "T";
      t.body_sql = "SELECT 1";
      txn.put(std::string(kTriggersTree), name, *encode_trigger_def(t));
    }
    MatviewDef m{"M", "SELECT 1", "t", true, 0};
    txn.put(std::string(kMatviewsTree), "m", *encode_matview_def(m));
    txn.commit();
  }
  Schema s;
  MemorySnapshot snap(db);
  ASSERT_TRUE(s.load_cached(db.handle(), snap));
  ASSERT_EQ(s.triggers["t"].size(), 2u);
  EXPECT_EQ(s.triggers["t"][0].name, "a_trig");
  EXPECT_EQ(s.triggers["t"][1].name, "b_trig");
  EXPECT_EQ(s.table("m")->name, "t");
}

}  // namespace
}  // namespace dz::sql
