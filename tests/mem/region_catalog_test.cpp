// Region creation, attach, resolution and revalidation through the engine,
// over real key stores.
#include <gtest/gtest.h>

#include "mem/annseg/annseg_record.hpp"
#include "mem/engine/atom_tables.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem_fixture.hpp"

namespace dz::mem::testing {
namespace {

using M = EmbeddingMetric;

class RegionCatalog : public MemEngineTest {
 protected:
  // The stored slot record of an encrypted region.
  core::SlotRecord region_slot(const std::string& name) {
    auto c = conn();
    auto row = fetch_region_row(*c, name);
    EXPECT_TRUE(row && *row && (*row)->rsk_slot);
    auto slot = db_->read_region_slot(*(*row)->rsk_slot);
    EXPECT_TRUE(slot) << slot.error().display();
    return *slot;
  }
};

TEST_F(RegionCatalog, CreateReturnsTheSameIdAndRefusesMismatches) {
  EXPECT_EQ(e_->create_region("Notes", E(8, M::Cosine, "m1")).value(), 1);
  EXPECT_EQ(e_->create_region("notes", E(8, M::Cosine, "m1")).value(), 1);
  EXPECT_EQ(rows("SELECT id, name, embedding_dim, embedding_metric, model_id, encrypted, rsk_slot FROM memory_regions"),
            "1|notes|8|cosine|m1|0|NULL");
  struct Case {
    std::string name;
    std::shared_ptr<CountingEmbedder> embedder;
    std::string expected;
  };
  const Case cases[] = {
      {"notes", E(16, M::Cosine, "m1"), "region 'notes' exists with dim 8, embedder has dim 16"},
      {"notes", E(8, M::L2, "m1"), "region 'notes' exists with metric cosine, embedder has l2"},
      {"notes", E(8, M::Cosine, "m2"),
       "region 'notes' exists for model 'm1', requested 'm2'; if its vectors really came from 'm2' and only the "
       "label is wrong, call reclassify_region, and if they came from 'm1' and you want 'm2', call reembed_region"},
      {"other", E(8, M::Cosine, " default "), "model id 'default' is a placeholder; supply the embedder's stable model id"},
      {"other", E(8, M::Cosine, "UnKnown"), "model id 'UnKnown' is a placeholder; supply the embedder's stable model id"},
      {"other", E(8, M::Cosine, " \t"), "model id must not be empty"},
      {"other", E(70000, M::Cosine, "m1"), "embedding dimension must be between 1 and 65535, got 70000"},
      {"other", E(0, M::Cosine, "m1"), "embedding dimension must be at least 1, got 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(e_->create_region(c.name, c.embedder)), c.expected) << c.expected;
  // The refused dimension never reached the engine lock or the database.
  EXPECT_EQ(rows("SELECT count(*) FROM memory_regions"), "1");
  // Trimmed model ids are stored trimmed; "defaults" is no placeholder.
  EXPECT_EQ(e_->create_region("t", E(4, M::Inner, "  defaults \u00A0")).value(), 2);
  EXPECT_EQ(rows("SELECT model_id FROM memory_regions WHERE id = 2"), "defaults");
  EXPECT_EQ(e_->create_region("t", E(4, M::Inner, "defaults")).value(), 2);
}

TEST_F(RegionCatalog, AtomTablesAreSharedByCombinationAndSealedSlotsAreLive) {
  ASSERT_EQ(e_->create_region("a", E(768, M::Cosine, "m")).value(), 1);
  ASSERT_EQ(e_->create_region("b", E(768, M::Cosine, "m")).value(), 2);
  ASSERT_EQ(e_->create_encrypted_region("s", E(384, M::L2, "m")).value(), 3);
  auto c = conn();
  std::vector<std::string> atom_tables;
  for (const auto& t : c->tables())
    if (t.starts_with("memory_atoms_")) atom_tables.push_back(t);
  std::sort(atom_tables.begin(), atom_tables.end());
  EXPECT_EQ(atom_tables, (std::vector<std::string>{"memory_atoms_d384_l2_enc", "memory_atoms_d768_cosine"}));
  const sql::TableSchema* plain = c->schema().table("memory_atoms_d768_cosine");
  for (const char* idx : {"memory_atoms_d768_cosine_ann", "memory_atoms_d768_cosine_rk", "memory_atoms_d768_cosine_jsonb"})
    EXPECT_NE(plain->find_index(idx), nullptr) << idx;
  const sql::TableSchema* sealed = c->schema().table("memory_atoms_d384_l2_enc");
  EXPECT_NE(sealed->find_index("memory_atoms_d384_l2_enc_ri"), nullptr);
  EXPECT_NE(sealed->find_index("memory_atoms_d384_l2_enc_rk"), nullptr);
  const core::SlotRecord slot = region_slot("s");
  EXPECT_EQ(slot.state, core::SlotState::Live);
  EXPECT_EQ(slot.owner, 3u);
  EXPECT_EQ(rows("SELECT rsk_gen FROM memory_regions WHERE id = 3"), std::to_string(slot.generation));
  auto handle = e_->resolve_region("s");
  ASSERT_TRUE(handle);
  EXPECT_TRUE(handle->encrypted());
  EXPECT_EQ(handle->atom_table, "memory_atoms_d384_l2_enc");
}

TEST_F(RegionCatalog, EncryptionIsPartOfARegionsIdentity) {
  ASSERT_TRUE(e_->create_encrypted_region("v", E(4, M::L2, "m")));
  auto other = engine();  // "v" is not bound there
  EXPECT_EQ(outcome(other->create_region("v", E(4, M::L2, "m"))),
            "region 'v' exists with encrypted=true, requested encrypted=false");
  EXPECT_EQ(outcome(e_->create_region("v", E(4, M::L2, "m"))), "region 'v' already attached with encrypted=true");
  EXPECT_EQ(other->create_encrypted_region("V", E(4, M::L2, "m")).value(), 1);
}

TEST_F(RegionCatalog, SealedCreationWithoutRegionKeysIsRefusedBeforeTheEmbedder) {
  e_.reset();
  reopen(false);
  auto plain = engine();
  auto embedder = E(0, M::Cosine, "m");
  EXPECT_EQ(outcome(plain->create_encrypted_region("s", embedder)),
            "per-region cryptographic erasure is not enabled for this database");
  EXPECT_EQ(embedder->dim_calls, 0);
  EXPECT_EQ(plain->create_region("p", E(3, M::Cosine, "m")).value(), 1);
}

TEST_F(RegionCatalog, FailedRowTransactionTombstonesTheSlotAndUsesUpTheId) {
  // An encrypted table of the old schema makes the row transaction fail
  // after the key was stored.
  ASSERT_EQ(run("CREATE TABLE memory_atoms_d4_l2_enc (id INTEGER PRIMARY KEY, region_id INTEGER)"), "ok");
  EXPECT_EQ(outcome(e_->create_encrypted_region("s", E(4, M::L2, "m"))),
            "encrypted atoms table 'memory_atoms_d4_l2_enc' is missing key_slot/key_gen columns "
            "(pre-per-atom-erasure schema); recreate the database");
  EXPECT_EQ(rows("SELECT count(*) FROM memory_regions"), "0");
  EXPECT_EQ(rows("SELECT value FROM memory_meta WHERE key = 'next_region_id'"), "2");
  auto live = db_->list_region_slots();
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->empty());
  auto first = db_->read_region_slot(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->state, core::SlotState::Tombstone);
  EXPECT_EQ(e_->create_encrypted_region("t", E(4, M::Cosine, "m")).value(), 2);
  EXPECT_EQ(e_->shared()->attached_count(), 1u);
}

TEST_F(RegionCatalog, IdCountersReserveAndRefuseOverflow) {
  auto c = conn();
  auto reserve = [&](std::string_view key, int64_t count) {
    return in_transaction(*c, [&](sql::Connection& cc) { return next_meta_id(cc, key, count); });
  };
  ASSERT_EQ(run("UPDATE memory_meta SET value = 10 WHERE key = 'next_atom_id'"), "ok");
  EXPECT_EQ(reserve(kNextAtomIdKey, 5).value(), 10);
  EXPECT_EQ(rows("SELECT value FROM memory_meta WHERE key = 'next_atom_id'"), "15");
  // Two reservations in one transaction: the second reads the first's write.
  auto twice = in_transaction(*c, [&](sql::Connection& cc) -> Result<int64_t, MemoryError> {
    const int64_t a = DZ_TRY(next_meta_id(cc, kNextAtomIdKey, 2));
    const int64_t b = DZ_TRY(next_meta_id(cc, kNextAtomIdKey, 3));
    return a * 100 + b;
  });
  EXPECT_EQ(twice.value(), 1517);
  EXPECT_EQ(rows("SELECT value FROM memory_meta WHERE key = 'next_atom_id'"), "20");
  ASSERT_EQ(run("UPDATE memory_meta SET value = 9223372036854775807 WHERE key = 'next_atom_id'"), "ok");
  EXPECT_EQ(outcome(reserve(kNextAtomIdKey, 1)), "memory_meta key 'next_atom_id' id sequence overflowed");
  EXPECT_EQ(rows("SELECT value FROM memory_meta WHERE key = 'next_atom_id'"), "9223372036854775807");
  ASSERT_EQ(run("UPDATE memory_meta SET value = -3 WHERE key = 'next_atom_id'"), "ok");
  EXPECT_EQ(outcome(reserve(kNextAtomIdKey, 1)), "memory_meta key 'next_atom_id' contains negative next id -3");
  EXPECT_EQ(outcome(reserve("nothing", 1)), "memory_meta missing key 'nothing'");
}

TEST_F(RegionCatalog, ResolutionNeedsAnAttachmentInThisEngine) {
  ASSERT_EQ(e_->create_region("notes", E(8, M::Cosine, "m1")).value(), 1);
  auto fresh = engine();
  EXPECT_EQ(outcome(fresh->resolve_region("notes")),
            "region 'notes' exists but is not attached to an embedder in this engine (call "
            "attach_existing_region first)");
  EXPECT_EQ(outcome(fresh->resolve_region("x")), "region 'x' not found (call create_region first)");
  auto embedder = E(8, M::Cosine, "m1");
  EXPECT_EQ(fresh->attach_existing_region("NOTES", embedder, CancelFlag(), false).value(), 1);
  EXPECT_EQ(embedder->dim_calls, 1);
  EXPECT_EQ(embedder->metric_calls, 1);
  EXPECT_EQ(embedder->model_calls, 1);
  auto handle = fresh->resolve_region("notes");
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->embedder, embedder);
  // Attaching again keeps the first binding.
  EXPECT_EQ(fresh->attach_existing_region("notes", E(8, M::Cosine, "m1"), CancelFlag(), false).value(), 1);
  EXPECT_EQ(fresh->resolve_region("notes")->embedder, embedder);
  EXPECT_EQ(outcome(fresh->attach_existing_region("notes", E(9, M::L2, "m2"), CancelFlag(), false)),
            "region 'notes' exists with dim 8, embedder has dim 9");
  EXPECT_EQ(outcome(fresh->attach_existing_region("gone", E(9, M::L2, "m2"), CancelFlag(), false)),
            "region 'gone' not found (call create_region first)");
}

// Runs one revalidation the way an operation does, with the detach on
// not-found, and reports its outcome.
std::string revalidate(MemoryEngine& e, const std::string& name, bool allow_repair = false) {
  auto handle = e.resolve_region(name);
  if (!handle) return handle.error().display();
  EngineLockGuard guard = e.lock_engine();
  auto conn = e.connect();
  auto r = e.revalidate_region(**conn, *handle, name, allow_repair);
  if (!r) e.defer_detach_on_not_found(name, handle->region_id, r.error(), guard);
  return outcome(r);
}

TEST_F(RegionCatalog, RevalidationSeesWhatSqlDidToTheRow) {
  ASSERT_TRUE(e_->create_region("notes", E(8, M::Cosine, "m1")));
  EXPECT_EQ(revalidate(*e_, "notes"), "ok");

  ASSERT_EQ(run("UPDATE memory_regions SET model_id = 'm2' WHERE id = 1"), "ok");
  EXPECT_EQ(revalidate(*e_, "notes"),
            "region 'notes' was re-embedded to 'm2' (8 dim) while this handle was in use; re-attach it before "
            "reading or writing again");
  EXPECT_EQ(e_->shared()->attached_count(), 1u);  // the attachment stays

  ASSERT_EQ(run("UPDATE memory_regions SET model_id = 'm1', metadata = '{\"reembed_to_model\": \"m2\", "
                "\"reembed_to_dim\": 8, \"reembed_to_metric\": \"cosine\", \"reembed_done_through\": 0, "
                "\"reembed_phase\": \"vectors\"}' WHERE id = 1"),
            "ok");
  EXPECT_EQ(revalidate(*e_, "notes", true),
            "region 'notes' stopped during re-embedding to 'm2'; resume reembed_region before using it");
  // A repair mark that agrees with the row passes only for the re-weaving.
  ASSERT_EQ(run("UPDATE memory_regions SET metadata = '{\"reembed_to_model\": \"m1\", \"reembed_to_dim\": 8, "
                "\"reembed_to_metric\": \"cosine\", \"reembed_done_through\": 5, \"reembed_phase\": \"repair\"}' "
                "WHERE id = 1"),
            "ok");
  EXPECT_EQ(revalidate(*e_, "notes", true), "ok");
  EXPECT_EQ(revalidate(*e_, "notes"),
            "region 'notes' stopped during re-embedding to 'm1'; resume reembed_region before using it");
  ASSERT_EQ(run("UPDATE memory_regions SET metadata = '{\"reembed_to_model\": \"m9\", \"reembed_to_dim\": 8, "
                "\"reembed_to_metric\": \"cosine\", \"reembed_done_through\": 5, \"reembed_phase\": \"repair\"}' "
                "WHERE id = 1"),
            "ok");
  EXPECT_EQ(revalidate(*e_, "notes", true),
            "memory region 1 has a repair mark that disagrees with its stored provenance");

  ASSERT_EQ(run("DELETE FROM memory_regions WHERE id = 1"), "ok");
  EXPECT_EQ(revalidate(*e_, "notes"), "region 'notes' not found (call create_region first)");
  EXPECT_EQ(e_->shared()->attached_count(), 0u);
  EXPECT_EQ(outcome(e_->resolve_region("notes")), "region 'notes' not found (call create_region first)");
}

TEST_F(RegionCatalog, ErasedRegionKeyMeansForgotten) {
  ASSERT_EQ(e_->create_encrypted_region("r", E(4, M::L2, "m")).value(), 1);
  auto other = engine();
  ASSERT_EQ(other->attach_existing_region("r", E(4, M::L2, "m"), CancelFlag(), false).value(), 1);
  {
    // Erase the key under the region's feet, as a forget of the region does.
    EngineLockGuard guard = e_->lock_engine();
    core::CallerContext ctx = guard.context();
    const core::SlotRecord slot = region_slot("r");
    ASSERT_TRUE(db_->forget_region_key(ctx, 0, 1, slot.generation));
  }
  // The observers removed both engines' attachments.
  EXPECT_EQ(e_->shared()->attached_count(), 0u);
  EXPECT_EQ(other->shared()->attached_count(), 0u);
  EXPECT_EQ(outcome(e_->attach_existing_region("r", E(4, M::L2, "m"), CancelFlag(), false)),
            "region 'r' has been forgotten: its content key was cryptographically erased");
  EXPECT_EQ(outcome(e_->create_encrypted_region("r", E(4, M::L2, "m"))),
            "region 'r' has been forgotten: its content key was cryptographically erased");
  EXPECT_EQ(e_->shared()->attached_count(), 0u);
  auto identity = e_->region("R");
  EXPECT_EQ(outcome(identity), "region 'r' has been forgotten: its content key was cryptographically erased");
}

TEST_F(RegionCatalog, RevalidationOfSealedRegionsChecksTheirSlot) {
  ASSERT_EQ(e_->create_encrypted_region("r", E(4, M::L2, "m")).value(), 1);
  EXPECT_EQ(revalidate(*e_, "r"), "ok");
  // The stored generation moves away from the slot's.
  ASSERT_EQ(run("UPDATE memory_regions SET rsk_gen = rsk_gen + 5 WHERE id = 1"), "ok");
  EXPECT_EQ(revalidate(*e_, "r"), "region 'r' not found (call create_region first)");
  EXPECT_EQ(e_->shared()->attached_count(), 0u);
}

TEST_F(RegionCatalog, ReclassifyAndIdentity) {
  ASSERT_TRUE(e_->create_region("notes", E(8, M::Cosine, "m1")));
  EXPECT_EQ(e_->region("NOTES").value(), (RegionIdentity{"notes", "m1", 8, M::Cosine, false}));
  EXPECT_FALSE(e_->region("x").value());
  EXPECT_EQ(e_->reclassify_region("notes", " m1 ").value(), false);
  EXPECT_EQ(e_->shared()->attached_count(), 1u);  // nobody notified
  EXPECT_EQ(e_->reclassify_region("Notes", "m2").value(), true);
  EXPECT_EQ(e_->shared()->attached_count(), 0u);
  EXPECT_EQ(rows("SELECT model_id FROM memory_regions"), "m2");
  EXPECT_EQ(outcome(e_->reclassify_region("x", "m2")), "region 'x' not found (call create_region first)");
  EXPECT_EQ(outcome(e_->reclassify_region("notes", "default")),
            "model id 'default' is a placeholder; supply the embedder's stable model id");
  auto pin = db_->pin_region(1);
  EXPECT_EQ(outcome(e_->reclassify_region("notes", "m3")), "memory region 1 is in use by another operation");
}

TEST_F(RegionCatalog, TrippedCancelFlagStopsCatalogOperations) {
  ASSERT_TRUE(e_->create_region("notes", E(8, M::Cosine, "m1")));
  CancelFlag flag = CancelFlag::make();
  flag.cancel();
  db_->set_cancel(flag);
  const std::string cancelled = "the operation was cancelled";
  EXPECT_EQ(outcome(e_->create_region("n2", E(8, M::Cosine, "m1"))), cancelled);
  EXPECT_EQ(outcome(e_->create_encrypted_region("n3", E(8, M::Cosine, "m1"))), cancelled);
  EXPECT_EQ(outcome(e_->attach_existing_region("notes", E(8, M::Cosine, "m1"), flag, false)), cancelled);
  EXPECT_EQ(outcome(e_->drop_region("notes")), cancelled);
  EXPECT_EQ(outcome(e_->region("notes")), cancelled);
  db_->set_cancel(CancelFlag());
  EXPECT_EQ(rows("SELECT count(*) FROM memory_regions"), "1");
}

}  // namespace
}  // namespace dz::mem::testing
