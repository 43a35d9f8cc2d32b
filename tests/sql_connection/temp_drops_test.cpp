// TEMP tables whose connection is gone are dropped whole (definition
// record, index trees, table tree) at the next moment a writer can be had;
// the tables of live connections are left alone.
#include <algorithm>

#include "connection_fixture.hpp"
#include "sql/connection/temp_drops.hpp"
#include "sql/schema/column_layout.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/schema/write_txn_catalog.hpp"

namespace dz::sql::testing {
namespace {

class TempDropsTest : public ConnectionTest {
 protected:
  // A table as CREATE TABLE leaves it: definition record, table tree and
  // the tree of its unique index on b.
  void create_table_raw(const std::string& name) {
    TableSchema t;
    t.name = name;
    ColumnDef a;
    a.name = "a";
    a.data_type = ValueKind::Integer;
    ColumnDef b;
    b.name = "b";
    b.data_type = ValueKind::Text;
    b.position = 1;
    t.columns = {a, b};
    t.primary_key = {0};
    IndexDef u;
    u.name = "u";
    u.unique = true;
    u.keys.push_back(ColumnKey{1, Collation::Binary});
    t.indexes.push_back(u);
    auto laid = build_column_layout(std::move(t));
    ASSERT_TRUE(laid) << laid.error().display();
    auto w = db_->begin_write();
    ASSERT_TRUE(w) << w.error().display();
    WriteTxnCatalog catalog(*w, db_->manager().id());
    ASSERT_TRUE(catalog.ensure_table(kSchemaTree));
    ASSERT_TRUE(Schema::store_table(catalog, *laid));
    ASSERT_TRUE(w->create_table(name));
    ASSERT_TRUE(w->create_table(index_tree_name(name, "u")));
    ASSERT_TRUE(std::move(*w).commit());
  }
  std::vector<std::string> temp_trees() {
    auto names = db_->table_names();
    EXPECT_TRUE(names);
    std::vector<std::string> out;
    for (const auto& n : *names) {
      if (n.find("__temp_") != std::string::npos) out.push_back(n);
    }
    return out;
  }
  bool listed(const std::string& name) {
    auto c = open();
    auto tables = c->tables();
    return std::find(tables.begin(), tables.end(), name) != tables.end();
  }
};

TEST_F(TempDropsTest, TablesOfAKilledProcessAreSweptAtTheNextOpen) {
  create_table_raw("__temp_77_tt");
  EXPECT_EQ(temp_trees().size(), 2u);
  { auto c = open(); }
  EXPECT_TRUE(temp_trees().empty());
  EXPECT_FALSE(listed("__temp_77_tt"));
  EXPECT_EQ(pending_temp_queue_count(), 0);
  EXPECT_EQ(temp_cleanup_queue_get_or_create(*db_, false), nullptr);
}

TEST_F(TempDropsTest, NamesWaitWhileAnotherWriterIsActive) {
  create_table_raw("__temp_78_tt");
  {
    auto writer = db_->begin_write();
    ASSERT_TRUE(writer);
    { auto c = open(); }  // queues the orphan, cannot drop it now
    EXPECT_EQ(temp_trees().size(), 2u);
    EXPECT_EQ(pending_temp_queue_count(), 1);
  }
  // The next statement on any connection of the database drains.
  auto c = open();
  EXPECT_TRUE(temp_trees().empty());
  EXPECT_EQ(pending_temp_queue_count(), 0);
}

TEST_F(TempDropsTest, TablesOfLiveConnectionsStay) {
  auto owner = open();
  const std::string name = temp_physical_name(owner->connection_id(), "tt");
  create_table_raw(name);
  { auto other = open(); }
  EXPECT_EQ(temp_trees().size(), 2u);
  EXPECT_TRUE(listed(name));
}

TEST_F(TempDropsTest, AQueuedNameAlreadyGoneCountsAsDropped) {
  queue_temp_drops(*db_, {"__temp_5_gone", "__temp_5_gone"});
  EXPECT_EQ(pending_temp_queue_count(), 0);
  EXPECT_EQ(temp_cleanup_queue_get_or_create(*db_, false), nullptr);
}

TEST(TempNames, PhysicalNamesAndOwners) {
  EXPECT_EQ(temp_physical_name(42, "TT"), "__temp_42_tt");
  EXPECT_EQ(temp_name_owner("__temp_42_tt"), 42u);
  EXPECT_EQ(temp_name_owner("__temp_42_a_b"), 42u);
  EXPECT_FALSE(temp_name_owner("__temp_x_tt"));
  EXPECT_FALSE(temp_name_owner("__temp_42"));
  EXPECT_FALSE(temp_name_owner("temp_42_tt"));
}

}  // namespace
}  // namespace dz::sql::testing
