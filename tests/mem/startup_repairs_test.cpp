// The start-up repairs on crafted states with real key slots: region key
// bindings, the atom key store reconciliation, the idempotency and the
// similarity passes, and the refusals that keep a missing or unreadable
// key store from passing for an empty one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/file_ops.hpp"
#include "mem/engine/startup_repairs.hpp"
#include "mem_builder.hpp"
#include "mem_fixture.hpp"

namespace dz::mem::testing {
namespace {

using M = EmbeddingMetric;

class StartupRepairs : public MemTest {
 protected:
  core::SlotRecord region_slot(uint32_t slot) { return db_->read_region_slot(slot).value(); }
  core::SlotRecord atom_slot(uint32_t slot) { return db_->read_atom_key_slot_map(std::vector<uint32_t>{slot}).value()[0]; }
  std::string reopen_engine() {
    auto e = MemoryEngine::open(db_);
    return outcome(e);
  }
};

TEST_F(StartupRepairs, RegionSlotsNotBoundAtTheirGenerationAreErased) {
  auto e = engine();
  ASSERT_EQ(e->create_encrypted_region("r", E(4, M::L2, "m")).value(), 1);
  ASSERT_EQ(e->create_encrypted_region("stale", E(4, M::L2, "m")).value(), 2);
  ASSERT_EQ(e->create_region("p", E(4, M::L2, "m")).value(), 3);
  ASSERT_EQ(e->create_encrypted_region("nullgen", E(4, M::L2, "m")).value(), 4);
  storage::WrappedKey w{};
  auto plain_slot = db_->store_region_key(3, w).value();    // a plaintext region's
  auto missing_slot = db_->store_region_key(99, w).value(); // a region that does not exist
  ASSERT_EQ(run("UPDATE memory_regions SET rsk_gen = rsk_gen + 1 WHERE id = 2"), "ok");
  ASSERT_EQ(run("UPDATE memory_regions SET rsk_gen = NULL WHERE id = 4"), "ok");
  e.reset();

  ASSERT_EQ(reopen_engine(), "ok");
  EXPECT_EQ(region_slot(0).state, core::SlotState::Live);       // r
  EXPECT_EQ(region_slot(1).state, core::SlotState::Tombstone);  // stale generation
  EXPECT_EQ(region_slot(2).state, core::SlotState::Tombstone);  // NULL rsk_gen protects nothing
  EXPECT_EQ(region_slot(plain_slot.first).state, core::SlotState::Tombstone);
  EXPECT_EQ(region_slot(missing_slot.first).state, core::SlotState::Tombstone);

}

TEST_F(StartupRepairs, TextGenerationFailsTheOpenWhateverTheRowsId) {
  // A catalog whose columns were declared loosely by an older writer.
  ASSERT_EQ(run("CREATE TABLE memory_regions (id INTEGER PRIMARY KEY,name TEXT UNIQUE NOT NULL,embedding_dim INTEGER "
                "NOT NULL,embedding_metric TEXT NOT NULL,model_id TEXT NOT NULL,encrypted INTEGER NOT NULL DEFAULT "
                "0,rsk_slot INTEGER,rsk_gen TEXT,created_at TIMESTAMP NOT NULL,metadata JSONB)"),
            "ok");
  ASSERT_EQ(run("INSERT INTO memory_regions (id, name, embedding_dim, embedding_metric, model_id, encrypted, "
                "rsk_slot, rsk_gen, created_at) VALUES (-5, 'bad', 4, 'l2', 'm', 1, 0, 'x', CURRENT_TIMESTAMP)"),
            "ok");
  storage::WrappedKey w{};
  ASSERT_TRUE(db_->store_region_key(7, w));
  EXPECT_EQ(reopen_engine(), "expected integer key generation, got Text(\"x\")");
  EXPECT_EQ(region_slot(0).state, core::SlotState::Live);
}

TEST_F(StartupRepairs, IdempotencyRecordsFollowTheirAtoms) {
  auto e = engine();
  ASSERT_EQ(e->create_region("a", E(4, M::Cosine, "m")).value(), 1);
  ASSERT_EQ(e->create_region("b", E(8, M::Cosine, "m")).value(), 2);
  e.reset();
  StateBuilder s(db_);
  s.plain_atom("memory_atoms_d4_cosine", 4, 1, 1);
  s.idempotency(1, "live", 1);
  s.idempotency(1, "gone", 2);
  s.idempotency(77, "no region", 3);  // a region without a row: every record goes
  // Region 2 is being re-embedded to d4: atom 5 already lives only in the
  // target table.
  s.mark(2, "m2", 4, "cosine", "vectors");
  s.plain_atom("memory_atoms_d4_cosine", 4, 5, 2);
  s.idempotency(2, "moved", 5);
  ASSERT_EQ(reopen_engine(), "ok");
  EXPECT_EQ(rows("SELECT key_mac FROM memory_idempotency ORDER BY key_mac"), "live;moved");

  // A repair mark that disagrees with the row fails the open before any
  // deletion.
  s.idempotency(1, "gone again", 9);
  s.mark(2, "m9", 4, "cosine", "repair");
  EXPECT_EQ(reopen_engine(), "memory region 2 has a repair mark that disagrees with its stored provenance");
  EXPECT_EQ(rows("SELECT count(*) FROM memory_idempotency"), "3");
}

TEST_F(StartupRepairs, SimilarityPassRemovesOnlyWhatNamesAGoneAtom) {
  auto e = engine();
  ASSERT_EQ(e->create_region("a", E(4, M::Cosine, "m")).value(), 1);
  e.reset();
  StateBuilder s(db_);
  const std::string t = "memory_atoms_d4_cosine";
  for (int64_t id : {1, 2, 3}) s.plain_atom(t, 4, id, 1);
  s.policy(1, 1);
  s.similarity(1, 2);
  s.similarity(1, 40);   // destination gone: dangling
  s.policy(1, 30);       // source gone: orphan policy
  s.similarity(30, 2);
  s.edge(30, 2, "causes");  // another kind: kept
  s.policy(9, 3);        // region without a row: orphan
  s.exec("INSERT INTO memory_similarity_edges (src_id, dst_id) VALUES (3, 1)");
  s.exec("INSERT INTO memory_similarity_edges (src_id, dst_id) VALUES (2, 3)");  // no policy: goes
  s.edge(2, 3, "similar_to");  // only the final statement drops its record
  s.edge(3, 2, "similar_to");  // named by no similarity edge: kept
  ASSERT_EQ(reopen_engine(), "ok");
  EXPECT_EQ(rows("SELECT src_id FROM memory_similarity_policies ORDER BY 1"), "1");
  EXPECT_EQ(rows("SELECT src_id, dst_id FROM memory_similarity_edges ORDER BY 1, 2"), "1|2");
  // (2,3) lost its similarity record by the final statement only; its
  // similar_to edge stays, as does every other kind.
  EXPECT_EQ(rows("SELECT src_id, dst_id, kind FROM memory_edges ORDER BY 1, 2, 3"),
            "1|2|similar_to;2|3|similar_to;3|2|similar_to;30|2|causes");
  // A second open changes nothing.
  const std::string before = snapshot();
  ASSERT_EQ(reopen_engine(), "ok");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(StartupRepairs, SealedRowsNeedTheirOwnLiveKeyInABoundTable) {
  auto e = engine();
  ASSERT_EQ(e->create_encrypted_region("s", E(4, M::L2, "m")).value(), 1);
  e.reset();
  StateBuilder s(db_);
  const std::string t = "memory_atoms_d4_l2_enc";
  s.sealed_atom(t, 1, 1);                         // good
  auto [slot2, gen2] = s.atom_key(2);
  s.sealed_row(t, 2, 1, slot2, static_cast<int64_t>(gen2) + 1);  // stale generation
  s.policy(1, 2);
  s.similarity(2, 1);
  s.edge(1, 2, "causes");
  s.idempotency(1, "k2", 2);
  auto [slot3, gen3] = s.atom_key(300);           // reassigned: the slot holds atom 300
  s.sealed_row(t, 3, 1, slot3, static_cast<int64_t>(gen3));
  const uint32_t stray = s.atom_key(555).first;   // referenced by nothing

  ASSERT_EQ(reopen_engine(), "ok");
  EXPECT_EQ(rows("SELECT id FROM " + t + " ORDER BY id"), "1");
  EXPECT_EQ(rows("SELECT count(*) FROM memory_similarity_policies"), "0");
  EXPECT_EQ(rows("SELECT count(*) FROM memory_similarity_edges"), "0");
  EXPECT_EQ(rows("SELECT count(*) FROM memory_edges"), "0");
  EXPECT_EQ(rows("SELECT count(*) FROM memory_idempotency"), "0");
  EXPECT_EQ(atom_slot(slot2).state, core::SlotState::Tombstone);
  EXPECT_EQ(atom_slot(slot3).state, core::SlotState::Tombstone);
  EXPECT_EQ(atom_slot(stray).state, core::SlotState::Tombstone);
  EXPECT_EQ(rows("SELECT key_slot FROM " + t), "0");
  EXPECT_EQ(atom_slot(0).state, core::SlotState::Live);
  const std::string before = snapshot();
  ASSERT_EQ(reopen_engine(), "ok");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(StartupRepairs, SegmentsSurviveOnlyWhenRecordKeyAndTableAreIntact) {
  auto e = engine();
  ASSERT_EQ(e->create_encrypted_region("a", E(4, M::L2, "m")).value(), 1);
  ASSERT_EQ(e->create_encrypted_region("b", E(4, M::L2, "m")).value(), 2);
  e.reset();
  StateBuilder s(db_);
  const std::string t = "memory_atoms_d4_l2_enc";
  s.sealed_atom(t, 1, 1);
  s.sealed_atom(t, 2, 2);
  auto intact = s.segment_record(1, 1000);
  s.segment_table(annseg_table_name(1, t), 2);
  auto broken = s.segment_record(2, 2000);
  s.segment_table(annseg_table_name(2, t), 0);  // count 0: incomplete
  s.segment_table(annseg_table_name(1, "memory_atoms_d8_l2_enc"), 1);  // built over another table: stray
  s.exec("INSERT INTO memory_meta (key, value) VALUES ('annseg_x', 1), ('annseg_1:zz', 1)");  // ignored

  ASSERT_EQ(reopen_engine(), "ok");
  auto names = db_->table_names().value();
  auto has = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  EXPECT_TRUE(has(annseg_table_name(1, t)));
  EXPECT_FALSE(has(annseg_table_name(2, t)));
  EXPECT_FALSE(has(annseg_table_name(1, "memory_atoms_d8_l2_enc")));
  EXPECT_EQ(atom_slot(intact.first).state, core::SlotState::Live);
  EXPECT_EQ(atom_slot(broken.first).state, core::SlotState::Tombstone);
  EXPECT_EQ(rows("SELECT key FROM memory_meta WHERE key LIKE 'annseg_%' ORDER BY key"),
            "annseg_1:gen;annseg_1:id;annseg_1:slot;annseg_1:zz;annseg_x");
}

TEST_F(StartupRepairs, AtomSlotWithoutAValidCopyFailsTheOpenBeforeAnythingIsTouched) {
  auto e = engine();
  ASSERT_EQ(e->create_encrypted_region("s", E(4, M::L2, "m")).value(), 1);
  e.reset();
  {
    StateBuilder s(db_);
    for (int64_t id = 1; id <= 5; ++id) s.sealed_atom("memory_atoms_d4_l2_enc", id, 1);
    s.atom_key(900);  // an unreferenced live key that a full pass would erase
  }
  const std::string atom_store = path_ + ".vantrel-atomkeys";
  const std::string before = snapshot();
  db_.reset();
  {
    // Both copies of slot 4 become garbage.
    FILE* f = std::fopen(atom_store.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> junk(1024, 0xAB);
    std::fseek(f, 1024 + 1024 * 4, SEEK_SET);
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  }
  auto h = builder(true).open();
  ASSERT_TRUE(h);
  db_ = *h;
  auto bytes_before = std::filesystem::file_size(atom_store);
  EXPECT_EQ(reopen_engine(), "region key store is corrupt: atom slot 4: no valid copy");
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(std::filesystem::file_size(atom_store), bytes_before);
}

TEST_F(StartupRepairs, MissingRegionStoreIsNoEvidence) {
  auto e = engine();
  ASSERT_EQ(e->create_encrypted_region("s", E(4, M::L2, "m")).value(), 1);
  e.reset();
  {
    StateBuilder s(db_);
    for (int64_t id = 1; id <= 3; ++id) s.sealed_atom("memory_atoms_d4_l2_enc", id, 1);
  }
  const std::string regions = path_ + ".vantrel-regions";
  const std::string atoms = path_ + ".vantrel-atomkeys";
  const std::string before = snapshot();
  const std::vector<char> atom_bytes = [&] {
    std::ifstream in(atoms, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
  }();
  db_.reset();
  std::filesystem::rename(regions, regions + ".away");
  reopen();
  EXPECT_EQ(reopen_engine(), "I/O error: region key store '" + regions + "' is missing");
  EXPECT_EQ(snapshot(), before);
  std::ifstream in(atoms, std::ios::binary);
  EXPECT_EQ(std::vector<char>(std::istreambuf_iterator<char>(in), {}), atom_bytes);
  db_.reset();
  std::filesystem::rename(regions + ".away", regions);
  reopen();
  EXPECT_EQ(reopen_engine(), "ok");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(StartupRepairs, UnreadableRegionStoreFailsTheOpen) {
  auto e = engine();
  ASSERT_EQ(e->create_encrypted_region("s", E(4, M::L2, "m")).value(), 1);
  e.reset();
  reopen();
  const std::string before = snapshot();
  core::arm_file_fault(core::FaultAction::FailWithEio, 1, 1000);
  std::string got = reopen_engine();
  core::disarm_file_fault();
  EXPECT_EQ(got, "I/O error: Input/output error (os error 5)");
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(reopen_engine(), "ok");
}

TEST_F(StartupRepairs, IdempotencyPassHoldsBothLocks) {
  auto e = engine();
  ASSERT_EQ(e->create_region("a", E(4, M::Cosine, "m")).value(), 1);
  StateBuilder s(db_);
  s.plain_atom("memory_atoms_d4_cosine", 4, 1, 1);
  s.idempotency(1, "k", 1);
  std::atomic<bool> writer_done{false};
  std::thread writer;
  set_idempotency_pass_hook([&] {
    writer = std::thread([&] {
      EXPECT_EQ(outcome(e->drop_region("nothing")), "ok");
      writer_done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(writer_done.load());  // waits for the pass
  });
  EXPECT_EQ(reopen_engine(), "ok");
  set_idempotency_pass_hook(nullptr);
  writer.join();
  EXPECT_TRUE(writer_done.load());
  EXPECT_EQ(rows("SELECT key_mac FROM memory_idempotency"), "k");
}

}  // namespace
}  // namespace dz::mem::testing
