// Region drop and the shared state around it: the statements, their
// transaction, the key erasure of sealed regions, pins, the engine lock
// shared by engines and the deferred release of removed state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "mem/engine/region_drop.hpp"
#include "mem_builder.hpp"
#include "mem_fixture.hpp"

namespace dz::mem::testing {
namespace {

using M = EmbeddingMetric;

TEST(RegionDropStatements, CountAndOrderFollowTablesAndPairs) {
  const std::string one_table[] = {"memory_atoms_d8_cosine"};
  std::vector<CatalogStatement> plain = build_region_drop_statements(1, one_table, {});
  ASSERT_EQ(plain.size(), 7u);
  EXPECT_EQ(plain[0].sql,
            "DELETE FROM memory_similarity_edges WHERE src_id IN (SELECT src_id FROM memory_similarity_policies WHERE "
            "region_id = $1)");
  EXPECT_EQ(plain[1].sql, "DELETE FROM memory_similarity_policies WHERE region_id = $1");
  EXPECT_EQ(plain[2].sql,
            "DELETE FROM memory_similarity_edges WHERE src_id IN (SELECT id FROM memory_atoms_d8_cosine WHERE region_id "
            "= $1) OR dst_id IN (SELECT id FROM memory_atoms_d8_cosine WHERE region_id = $1)");
  EXPECT_EQ(plain[3].sql,
            "DELETE FROM memory_edges WHERE src_id IN (SELECT id FROM memory_atoms_d8_cosine WHERE region_id = $1) OR "
            "dst_id IN (SELECT id FROM memory_atoms_d8_cosine WHERE region_id = $1)");
  EXPECT_EQ(plain[4].sql, "DELETE FROM memory_atoms_d8_cosine WHERE region_id = $1");
  EXPECT_EQ(plain[5].sql, "DELETE FROM memory_idempotency WHERE region_id = $1");
  EXPECT_EQ(plain[6].sql, "DELETE FROM memory_regions WHERE id = $1");
  for (const auto& s : plain) {
    ASSERT_EQ(s.params.size(), 1u) << s.sql;
    EXPECT_EQ(s.params[0].as_integer(), 1) << s.sql;
  }

  const std::string two_tables[] = {"memory_atoms_d8_cosine", "memory_atoms_d16_cosine"};
  const SimilarityPair pairs[] = {{1, 2}, {3, 4}};
  std::vector<CatalogStatement> both = build_region_drop_statements(1, two_tables, pairs);
  ASSERT_EQ(both.size(), 12u);
  EXPECT_EQ(both[0].sql, "DELETE FROM memory_edges WHERE src_id = $1 AND dst_id = $2 AND kind = 'similar_to'");
  EXPECT_EQ(both[1].params[0].as_integer(), 3);
  EXPECT_EQ(both[1].params[1].as_integer(), 4);
  EXPECT_EQ(both[6].sql, "DELETE FROM memory_atoms_d8_cosine WHERE region_id = $1");  // source first
  EXPECT_EQ(both[9].sql, "DELETE FROM memory_atoms_d16_cosine WHERE region_id = $1");
}

class RegionDrop : public MemEngineTest {};

TEST_F(RegionDrop, PlaintextDropRemovesTheRegionAndWhatTouchesItsAtoms) {
  ASSERT_EQ(e_->create_region("a", E(4, M::Cosine, "m")).value(), 1);
  ASSERT_EQ(e_->create_region("b", E(4, M::Cosine, "m")).value(), 2);
  StateBuilder s(db_);
  const std::string t = "memory_atoms_d4_cosine";
  for (int64_t id : {1, 2, 3}) s.plain_atom(t, 4, id, 1);
  for (int64_t id : {10, 11}) s.plain_atom(t, 4, id, 2);
  s.edge(1, 10, "causes");     // crosses regions: goes with atom 1
  s.edge(10, 11, "refines");   // stays
  s.policy(1, 1);
  s.similarity(1, 2);
  s.policy(2, 10);
  s.similarity(10, 11);
  s.idempotency(1, "k1", 1);
  s.idempotency(2, "k2", 10);
  const std::string region_b_before =
      rows("SELECT src_id, dst_id, kind FROM memory_edges WHERE src_id >= 10 ORDER BY 1, 2, 3");

  ASSERT_EQ(outcome(e_->drop_region("A")), "ok");
  EXPECT_EQ(rows("SELECT id FROM memory_regions"), "2");
  EXPECT_EQ(rows("SELECT id FROM " + t + " ORDER BY id"), "10;11");
  EXPECT_EQ(rows("SELECT src_id, dst_id, kind FROM memory_edges ORDER BY 1, 2, 3"), region_b_before);
  EXPECT_EQ(rows("SELECT src_id FROM memory_similarity_policies"), "10");
  EXPECT_EQ(rows("SELECT src_id, dst_id FROM memory_similarity_edges"), "10|11");
  EXPECT_EQ(rows("SELECT atom_id FROM memory_idempotency"), "10");
  EXPECT_EQ(outcome(e_->resolve_region("a")), "region 'a' not found (call create_region first)");
  // Dropping what does not exist is no error and changes nothing.
  const std::string before = snapshot();
  EXPECT_EQ(outcome(e_->drop_region("a")), "ok");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(RegionDrop, AFailingStatementRollsBackTheWholeDrop) {
  ASSERT_EQ(e_->create_region("a", E(4, M::Cosine, "m")).value(), 1);
  StateBuilder s(db_);
  s.plain_atom("memory_atoms_d4_cosine", 4, 1, 1);
  s.policy(1, 1);
  const std::string before = snapshot();
  const std::string tables[] = {"memory_atoms_d4_cosine"};
  std::vector<CatalogStatement> statements =
      build_region_drop_statements(1, tables, read_region_similarity_pairs(s.conn(), 1).value());
  statements[2] = {"DELETE FROM no_such_table", {}};
  EXPECT_EQ(outcome(drop_region_txn(s.conn(), statements)), "table 'no_such_table' not found");
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(s.conn().in_transaction());
}

TEST_F(RegionDrop, SealedDropDestroysEveryKeyBeforeTheRows) {
  ASSERT_EQ(e_->create_encrypted_region("s", E(4, M::L2, "m")).value(), 1);
  ASSERT_EQ(e_->create_encrypted_region("keep", E(4, M::L2, "m")).value(), 2);
  StateBuilder s(db_);
  const std::string t = "memory_atoms_d4_l2_enc";
  for (int64_t id : {1, 2, 3}) s.sealed_atom(t, id, 1);
  s.sealed_atom(t, 7, 2);
  auto slots_of = [&](int64_t region) {
    std::vector<uint32_t> out;
    auto c = conn();
    auto r = c->query("SELECT key_slot FROM " + t + " WHERE region_id = " + std::to_string(region), {});
    for (const auto& row : r->rows) out.push_back(static_cast<uint32_t>(row[0].as_integer()));
    return out;
  };
  const std::vector<uint32_t> dropped = slots_of(1);
  const std::vector<uint32_t> kept = slots_of(2);

  ASSERT_EQ(outcome(e_->drop_region("s")), "ok");
  EXPECT_EQ(rows("SELECT id FROM memory_regions"), "2");
  EXPECT_EQ(rows("SELECT id FROM " + t), "7");
  const std::vector<core::SlotRecord> erased = db_->read_atom_key_slot_map(dropped).value();
  for (const auto& r : erased) EXPECT_EQ(r.state, core::SlotState::Tombstone);
  const std::vector<core::SlotRecord> live = db_->read_atom_key_slot_map(kept).value();
  for (const auto& r : live) EXPECT_EQ(r.state, core::SlotState::Live);
  EXPECT_EQ(db_->read_region_slot(0)->state, core::SlotState::Tombstone);
  EXPECT_EQ(db_->read_region_slot(1)->state, core::SlotState::Live);
  EXPECT_EQ(outcome(e_->resolve_region("keep")), "ok");
}

TEST_F(RegionDrop, PinnedRegionsAndAtomsAreRefusedWithNothingChanged) {
  ASSERT_EQ(e_->create_encrypted_region("s", E(4, M::L2, "m")).value(), 1);
  StateBuilder s(db_);
  s.sealed_atom("memory_atoms_d4_l2_enc", 5, 1);
  const std::string before = snapshot();
  {
    auto pin = db_->pin_region(1);
    EXPECT_EQ(outcome(e_->drop_region("s")), "memory region 1 is in use by another operation");
  }
  {
    const int64_t ids[] = {5};
    auto pin = db_->pin_atoms(ids);
    EXPECT_EQ(outcome(e_->drop_region("s")), "memory atom 5 is in use by an external callback");
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(db_->read_region_slot(0)->state, core::SlotState::Live);
  EXPECT_EQ(outcome(e_->drop_region("s")), "ok");
}

// A deferred object that, when destroyed, tries the engine lock.
struct LockProbe {
  core::DatabaseHandle* db;
  std::atomic<int>* acquired;
  ~LockProbe() {
    if (db->engine_lock().try_lock()) {
      db->engine_lock().unlock();
      acquired->fetch_add(1);
    }
  }
};

TEST_F(RegionDrop, EnginesOfOneDatabaseShareTheEngineLock) {
  auto other = engine();
  std::atomic<bool> done{false};
  std::thread worker;
  {
    EngineLockGuard guard = e_->lock_engine();
    worker = std::thread([&] {
      EXPECT_EQ(other->create_region("w", E(4, M::Cosine, "m")).value(), 1);
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());  // still waiting for our guard
  }
  worker.join();
  EXPECT_TRUE(done.load());
  // The attachment exists only in the engine that made it.
  EXPECT_EQ(outcome(other->resolve_region("w")), "ok");
  EXPECT_EQ(outcome(e_->resolve_region("w")),
            "region 'w' exists but is not attached to an embedder in this engine (call attach_existing_region "
            "first)");

  std::atomic<int> acquired{0};
  {
    EngineLockGuard guard = e_->lock_engine();
    guard.defer(std::make_unique<LockProbe>(LockProbe{db_.get(), &acquired}));
    guard.defer(std::make_unique<LockProbe>(LockProbe{db_.get(), &acquired}));
  }
  EXPECT_EQ(acquired.load(), 2);  // destroyed after the lock was released
}

// A sealed cache that indexes a fixed set of atoms.
struct FakeCache : SealedAnnCache {
  explicit FakeCache(std::vector<int64_t> ids) : ids(std::move(ids)) {}
  bool indexes_atom(int64_t id) const override { return std::find(ids.begin(), ids.end(), id) != ids.end(); }
  std::vector<int64_t> ids;
};

TEST_F(RegionDrop, ObserversEmptyOnlyTheAffectedCaches) {
  ASSERT_EQ(e_->create_encrypted_region("a", E(4, M::L2, "m")).value(), 1);
  ASSERT_EQ(e_->create_encrypted_region("b", E(4, M::L2, "m")).value(), 2);
  RegionHandle a = e_->resolve_region("a").value();
  RegionHandle b = e_->resolve_region("b").value();
  a.cache_slot->cache = std::make_unique<FakeCache>(std::vector<int64_t>{1, 2});
  b.cache_slot->cache = std::make_unique<FakeCache>(std::vector<int64_t>{3});

  EXPECT_TRUE(db_->notify_atom_observers(std::vector<int64_t>{}).empty());
  EXPECT_TRUE(db_->notify_atom_observers(std::vector<int64_t>{-1, -2}).empty());
  std::vector<core::DeferredObject> taken = db_->notify_atom_observers(std::vector<int64_t>{2, 9});
  EXPECT_EQ(taken.size(), 1u);
  EXPECT_EQ(a.cache_slot->cache, nullptr);
  EXPECT_NE(b.cache_slot->cache, nullptr);

  // A region change the engine never attached changes nothing.
  EXPECT_TRUE(db_->notify_region_observers(77).empty());
  std::vector<core::DeferredObject> detached = db_->notify_region_observers(2);
  ASSERT_EQ(detached.size(), 1u);
  EXPECT_EQ(b.cache_slot->cache, nullptr);  // the removed entry's cache was taken out
  EXPECT_EQ(e_->shared()->attached_count(), 1u);
}

}  // namespace
}  // namespace dz::mem::testing
