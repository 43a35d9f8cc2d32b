// A passed region check is taken again without reading only while nothing
// it read can have changed: the same commit seen by the connection, no
// uncommitted change in its transaction, no key erased since.
#include <gtest/gtest.h>

#include "mem/atoms/atom_operations.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem_fixture.hpp"
#include "sql/compiled/counters.hpp"

namespace dz::mem::testing {
namespace {

using M = EmbeddingMetric;

class RegionCheckMemo : public MemEngineTest {
 protected:
  std::string check(sql::Connection& c, const std::string& name) {
    auto handle = e_->resolve_region(name);
    if (!handle) return handle.error().display();
    EngineLockGuard guard = e_->lock_engine();
    return outcome(e_->revalidate_region(c, *handle, name, false));
  }
};

TEST_F(RegionCheckMemo, ChangesInTheOpenTransactionAreSeen) {
  ASSERT_TRUE(e_->create_region("notes", E(8, M::Cosine, "m1")));
  auto c = conn();
  EXPECT_EQ(check(*c, "notes"), "ok");
  ASSERT_TRUE(c->execute("BEGIN"));
  EXPECT_EQ(check(*c, "notes"), "ok");  // nothing written yet: the pass holds
  ASSERT_TRUE(c->execute("UPDATE memory_regions SET model_id = 'm2' WHERE id = 1"));
  EXPECT_EQ(check(*c, "notes"),
            "region 'notes' was re-embedded to 'm2' (8 dim) while this handle was in use; re-attach it before "
            "reading or writing again");
  ASSERT_TRUE(c->execute("ROLLBACK"));
  EXPECT_EQ(check(*c, "notes"), "ok");
}

TEST_F(RegionCheckMemo, AnOlderSnapshotIsCheckedAgainstItsOwnCommit) {
  ASSERT_TRUE(e_->create_region("notes", E(8, M::Cosine, "m1")));
  auto reader = conn();
  ASSERT_TRUE(reader->execute("BEGIN READ ONLY"));
  ASSERT_EQ(run("UPDATE memory_regions SET model_id = 'm2' WHERE id = 1"), "ok");
  ASSERT_EQ(run("UPDATE memory_regions SET model_id = 'm1' WHERE id = 1"), "ok");
  auto fresh = conn();
  EXPECT_EQ(check(*fresh, "notes"), "ok");
  ASSERT_EQ(run("DELETE FROM memory_regions WHERE id = 1"), "ok");
  // The snapshot still holds the row; the newest commit does not.
  EXPECT_EQ(check(*reader, "notes"), "ok");
  EXPECT_EQ(check(*fresh, "notes"), "region 'notes' not found (call create_region first)");
}

TEST_F(RegionCheckMemo, AKeyErasureWithoutACommitIsSeen) {
  ASSERT_EQ(e_->create_encrypted_region("r", E(4, M::L2, "m")).value(), 1);
  auto handle = e_->resolve_region("r");
  ASSERT_TRUE(handle);
  auto c = conn();
  EngineLockGuard guard = e_->lock_engine();
  EXPECT_EQ(outcome(e_->revalidate_region(*c, *handle, "r", false)), "ok");
  auto row = fetch_region_row(*c, "r");
  ASSERT_TRUE(row && *row && (*row)->rsk_slot && (*row)->rsk_gen);
  core::CallerContext ctx = guard.context();
  ASSERT_TRUE(db_->forget_region_key(ctx, *(*row)->rsk_slot, 1, static_cast<uint64_t>(*(*row)->rsk_gen)));
  EXPECT_EQ(outcome(e_->revalidate_region(*c, *handle, "r", false)), "region 'r' not found (call create_region first)");
}

// The statements of a remember into a region nothing else touches: its
// region check reads nothing on the general road, and once the region has
// been checked at the newest commit it reads no region row at all.
TEST_F(RegionCheckMemo, ARememberReadsTheRegionRowAtMostOnce) {
  ASSERT_TRUE(e_->create_region("notes", E(8, M::Cosine, "m1")));
  AtomInput atom;
  atom.kind = "note";
  atom.text = "first";
  ASSERT_TRUE(remember(*e_, "notes", atom, {}, nullptr));
  const sql::CompiledCounters& counters = sql::compiled_counters();
  for (int i = 0; i < 3; ++i) {
    const uint64_t general = counters.general_runs.load();
    const uint64_t lookups = counters.key_lookups.load();
    atom.text = "note " + std::to_string(i);
    ASSERT_TRUE(remember(*e_, "notes", atom, {}, nullptr));
    EXPECT_EQ(counters.general_runs.load() - general, 0u);
    // The one primary-key lookup a remember made was the atom id counter's
    // read; the counter is now known from the remember before, so none is
    // left. The region checks add none: the one inside the write finds the
    // pass of the one before it at the same commit.
    EXPECT_EQ(counters.key_lookups.load() - lookups, 0u);
  }
}

}  // namespace
}  // namespace dz::mem::testing
