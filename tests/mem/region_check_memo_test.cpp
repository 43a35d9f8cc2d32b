// A passed region check is taken again without reading only while nothing
// it read can have changed: the same commit seen by the connection, no
// uncommitted change in its transaction, no key erased since.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mem/atoms/atom_operations.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/engine/region_table_versions.hpp"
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

// A read after a read at the same commit, and after a write of this engine,
// sees every change to its region made since: by this engine, another
// engine or a plain connection, committed or rolled back.
class RegionChangeSeen : public MemEngineTest {
 protected:
  std::string last(const std::string& name) {
    auto hit = fetch_last(*e_, name, "note");
    if (!hit) return hit.error().display();
    return *hit ? (*hit)->text : "none";
  }
  std::string note(const std::string& name, const std::string& text) {
    AtomInput atom;
    atom.kind = "note";
    atom.text = text;
    return outcome(remember(*e_, name, atom, {}, nullptr));
  }
  std::string erase_key(int64_t region_id) {
    auto c = conn();
    auto row = fetch_region_row(*c, "r");
    if (!row || !*row || !(*row)->rsk_slot || !(*row)->rsk_gen) return "no key slot";
    EngineLockGuard guard = e_->lock_engine();
    core::CallerContext ctx = guard.context();
    auto erased = db_->forget_region_key(ctx, *(*row)->rsk_slot, static_cast<uint64_t>(region_id),
                                         static_cast<uint64_t>(*(*row)->rsk_gen));
    return erased ? "ok" : erased.error().display();
  }
};

TEST_F(RegionChangeSeen, EveryChangeReachesTheNextRead) {
  const std::string not_found = "region 'r' not found (call create_region first)";
  // A change through an engine reaches this one's attachments at once.
  const std::string not_attached =
      "region 'r' exists but is not attached to an embedder in this engine (call attach_existing_region first)";
  struct Case {
    const char* what;
    bool encrypted;
    std::function<std::string()> change;
    std::string then;
  };
  const std::vector<Case> cases = {
      {"dropped by this engine", false, [this] { return outcome(e_->drop_region("r")); },
       "region 'r' not found (call create_region first)"},
      {"row deleted by a connection", false,
       [this] { return run("DELETE FROM memory_regions WHERE name = 'r'"); }, not_found},
      {"recreated by another engine", false,
       [this] {
         auto other = engine();
         if (auto dropped = other->drop_region("r"); !dropped) return dropped.error().display();
         return outcome(other->create_region("r", E(8, M::Cosine, "m1")));
       },
       not_attached},
      {"reclassified by another engine", false,
       [this] { return outcome(engine()->reclassify_region("r", "m2")); }, not_attached},
      {"reclassified by a connection", false,
       [this] { return run("UPDATE memory_regions SET model_id = 'm2' WHERE name = 'r'"); },
       "region 'r' was re-embedded to 'm2' (8 dim) while this handle was in use; re-attach it before reading or "
       "writing again"},
      {"renamed by a connection", false,
       [this] { return run("UPDATE memory_regions SET name = 'q' WHERE name = 'r'"); },
       not_found},
      {"changed and rolled back", false,
       [this] {
         auto c = conn();
         if (!c->execute("BEGIN") || !c->execute("UPDATE memory_regions SET model_id = 'm2' WHERE name = 'r'"))
           return std::string("failed");
         return c->execute("ROLLBACK") ? std::string("ok") : std::string("failed");
       },
       "second"},
      {"re-keyed by a connection", true,
       [this] { return run("UPDATE memory_regions SET rsk_gen = rsk_gen + 1 WHERE name = 'r'"); },
       not_found},
      {"key erased", true, [this] { return erase_key(1); }, not_attached},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    auto made = c.encrypted ? e_->create_encrypted_region("r", E(8, M::Cosine, "m1"))
                            : e_->create_region("r", E(8, M::Cosine, "m1"));
    ASSERT_TRUE(made) << outcome(made);
    ASSERT_EQ(note("r", "first"), "ok");
    ASSERT_EQ(last("r"), "first");
    ASSERT_EQ(note("r", "second"), "ok");
    ASSERT_EQ(last("r"), "second");
    ASSERT_EQ(last("r"), "second");
    ASSERT_EQ(c.change(), "ok");
    EXPECT_EQ(last("r"), c.then);
  }
}

TEST_F(RegionChangeSeen, AReopenedFileIsCheckedAgain) {
  ASSERT_TRUE(e_->create_region("r", E(8, M::Cosine, "m1")));
  ASSERT_EQ(note("r", "first"), "ok");
  ASSERT_EQ(last("r"), "first");
  e_.reset();
  reopen();
  e_ = engine();
  ASSERT_NE(e_, nullptr);
  ASSERT_TRUE(e_->attach_existing_region("r", E(8, M::Cosine, "m1"), CancelFlag{}, false));
  ASSERT_EQ(last("r"), "first");
  ASSERT_EQ(run("UPDATE memory_regions SET model_id = 'm2' WHERE name = 'r'"), "ok");
  EXPECT_EQ(last("r"),
            "region 'r' was re-embedded to 'm2' (8 dim) while this handle was in use; re-attach it before reading or "
            "writing again");
}

// A write of atoms leaves `memory_regions` as it was, so the reads after it
// (and the next write's own check) take the version the checks before it
// read: none reads the table's version or the region row again. A commit
// that writes the table (a new region) makes the next check read its
// version once.
TEST_F(RegionChangeSeen, ReadsAfterAWriteReadTheRegionTableOnlyWhenItChanged) {
  ASSERT_TRUE(e_->create_region("r", E(8, M::Cosine, "m1")));
  ASSERT_EQ(note("r", "first"), "ok");
  ASSERT_EQ(last("r"), "first");
  const sql::CompiledCounters& counters = sql::compiled_counters();
  for (int i = 0; i < 3; ++i) {
    const std::string text = "note " + std::to_string(i);
    const uint64_t versions = region_table_versions_read();
    ASSERT_EQ(note("r", text), "ok");
    const uint64_t general = counters.general_runs.load();
    for (int j = 0; j < 3; ++j) ASSERT_EQ(last("r"), text);
    EXPECT_EQ(region_table_versions_read() - versions, 0u);
    EXPECT_EQ(counters.general_runs.load() - general, 0u);
  }
  ASSERT_TRUE(e_->create_region("q", E(8, M::Cosine, "m1")));
  const uint64_t versions = region_table_versions_read();
  for (int j = 0; j < 3; ++j) ASSERT_EQ(last("r"), "note 2");
  EXPECT_EQ(region_table_versions_read() - versions, 1u);
}

}  // namespace
}  // namespace dz::mem::testing
