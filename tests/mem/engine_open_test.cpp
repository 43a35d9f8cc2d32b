#include <gtest/gtest.h>

#include "mem_fixture.hpp"
#include "mem/annseg/annseg_record.hpp"
#include "mem/engine/atom_tables.hpp"
#include "mem/engine/memory_schema_check.hpp"

namespace dz::mem::testing {
namespace {

class EngineOpen : public MemTest {};

TEST_F(EngineOpen, NewDatabaseGetsSixTablesThreeIndexesAndSeededCounters) {
  auto e = engine();
  ASSERT_NE(e, nullptr);
  auto c = conn();
  for (const char* t : {"memory_meta", "memory_regions", "memory_edges", "memory_similarity_policies",
                        "memory_similarity_edges", "memory_idempotency"})
    EXPECT_NE(c->schema().table(t), nullptr) << t;
  EXPECT_NE(c->schema().table("memory_similarity_policies")->find_index("memory_similarity_policies_region"), nullptr);
  EXPECT_NE(c->schema().table("memory_similarity_edges")->find_index("memory_similarity_edges_dst"), nullptr);
  const sql::IndexDef* unique = c->schema().table("memory_idempotency")->find_index("memory_idempotency_atom");
  ASSERT_NE(unique, nullptr);
  EXPECT_TRUE(unique->unique);
  EXPECT_EQ(rows("SELECT key, value FROM memory_meta ORDER BY key"), "next_atom_id|1;next_region_id|1");
  EXPECT_EQ(e->shared()->attached_count(), 0u);
}

TEST_F(EngineOpen, ReopeningChangesNothingAndGetsItsOwnTable) {
  auto first = engine();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(run("UPDATE memory_meta SET value = 7 WHERE key = 'next_atom_id'"), "ok");
  const std::string before = snapshot();
  auto second = engine();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(snapshot(), before);
  EXPECT_NE(first->shared(), second->shared());
}

TEST_F(EngineOpen, PreErasureSchemaIsRefusedWithoutObservers) {
  ASSERT_EQ(run("CREATE TABLE memory_regions (id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL, embedding_dim "
                "INTEGER NOT NULL, embedding_metric TEXT NOT NULL, model_id TEXT NOT NULL, created_at TIMESTAMP NOT "
                "NULL, metadata JSONB)"),
            "ok");
  const size_t observers = db_->pins().region_observer_count();
  auto e = MemoryEngine::open(db_);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(),
            "incompatible memory schema (pre-region-erasure): recreate the database or export and reimport its "
            "memories");
  EXPECT_EQ(e.error().tag(), 16);
  EXPECT_EQ(db_->pins().region_observer_count(), observers);
}

TEST_F(EngineOpen, CursorIndexOfEncryptedAtomTablesIsRepairedOrRefused) {
  ASSERT_NE(engine(), nullptr);
  ASSERT_EQ(run(encrypted_atom_table_sql("memory_atoms_d8_l2_enc")), "ok");
  ASSERT_NE(engine(), nullptr);
  auto c = conn();
  EXPECT_NE(c->schema().table("memory_atoms_d8_l2_enc")->find_index("memory_atoms_d8_l2_enc_ri"), nullptr);

  for (const char* wrong : {"(id, region_id)", "(region_id, id, kind)", "(region_id, id) WHERE id > 0"}) {
    ASSERT_EQ(run("DROP INDEX memory_atoms_d8_l2_enc_ri"), "ok");
    ASSERT_EQ(run(std::string("CREATE INDEX memory_atoms_d8_l2_enc_ri ON memory_atoms_d8_l2_enc ") + wrong), "ok");
    auto e = MemoryEngine::open(db_);
    ASSERT_FALSE(e) << wrong;
    EXPECT_EQ(e.error().display(),
              "atom cursor index 'memory_atoms_d8_l2_enc_ri' must cover (region_id, id) without a predicate");
  }
}

TEST_F(EngineOpen, ObserversDieWithTheEngine) {
  const size_t before = db_->pins().region_observer_count();
  auto e = engine();
  EXPECT_EQ(db_->pins().region_observer_count(), before + 1);
  std::weak_ptr<EngineShared> shared = e->shared();
  e.reset();
  EXPECT_TRUE(shared.expired());
  // A notification after the engine went reaches nothing.
  EXPECT_TRUE(db_->notify_region_observers(1).empty());
  EXPECT_TRUE(db_->notify_atom_observers(std::vector<int64_t>{1}).empty());
}

}  // namespace
}  // namespace dz::mem::testing

namespace dz::mem::testing {
namespace {

TEST_F(EngineOpen, MaintenanceNeedsASchemaAnEngineMade) {
  EXPECT_EQ(outcome(check_memory_schema(db_)), "memory schema is not present");
  EXPECT_EQ(rows("SELECT count(*) FROM memory_meta"), "error: table 'memory_meta' not found");
  ASSERT_NE(engine(), nullptr);
  EXPECT_EQ(outcome(check_memory_schema(db_)), "ok");

  CancelFlag flag = CancelFlag::make();
  flag.cancel();
  db_->set_cancel(flag);
  EXPECT_EQ(outcome(check_memory_schema(db_)), "the operation was cancelled");
  db_->set_cancel(CancelFlag());
}

TEST_F(EngineOpen, MaintenanceNamesTheFirstMissingRegionColumn) {
  struct Case {
    std::string columns;
    std::string expected;
  };
  const Case cases[] = {
      {"id INTEGER PRIMARY KEY, name TEXT, embedding_dim INTEGER, embedding_metric TEXT, model_id TEXT, encrypted "
       "INTEGER, rsk_slot INTEGER, metadata JSONB",
       "incompatible memory schema: memory_regions lacks 'rsk_gen'"},
      {"id INTEGER PRIMARY KEY, Name TEXT", "incompatible memory schema: memory_regions lacks 'name'"},
      {"metadata JSONB, rsk_gen INTEGER, rsk_slot INTEGER, encrypted INTEGER, model_id TEXT, embedding_metric TEXT, "
       "embedding_dim INTEGER, name TEXT, id INTEGER PRIMARY KEY, extra TEXT",
       "ok"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(run("DROP TABLE IF EXISTS memory_regions"), "ok");
    ASSERT_EQ(run("CREATE TABLE memory_regions (" + c.columns + ")"), "ok");
    EXPECT_EQ(outcome(check_memory_schema(db_)), c.expected);
  }
}

}  // namespace
}  // namespace dz::mem::testing
