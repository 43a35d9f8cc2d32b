// Persisting a sealed segment killed at each counted file operation in turn
// (a forked child dies just before or just after it). After the next open
// every atom is whole, no live key slot lacks a good row or the recorded
// segment, no segment table lacks its record, and persisting again gives a
// segment that a fresh engine loads.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "core/file_ops.hpp"
#include "sealed_fixture.hpp"
#include "killed_holder.hpp"

namespace dz::mem::testing {
namespace {

using M = EmbeddingMetric;

class AnnsegCrash : public SealedTest {
 protected:
  void build_template() {
    open_region(4, M::L2);
    for (int i = 0; i < 6; ++i) add({float(i), 1, 0, float(i % 2)}, i % 2 ? "fact" : "note");
    ASSERT_TRUE(persist());  // the run replaces this one
    engine_.reset();
    db_.reset();
    template_ = dir_ / "template";
    std::filesystem::create_directory(template_);
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
      if (entry.is_regular_file()) std::filesystem::copy_file(entry.path(), template_ / entry.path().filename());
  }
  void restore_template() {
    engine_.reset();
    db_.reset();
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
      if (entry.is_regular_file()) std::filesystem::remove(entry.path());
    for (const auto& entry : std::filesystem::directory_iterator(template_))
      std::filesystem::copy_file(entry.path(), dir_ / entry.path().filename());
  }
  // True when the child was killed, false when the persist finished first.
  bool persist_killed(core::FaultAction action, uint64_t n) {
    restore_template();
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto h = builder(true).open();
      if (!h) ::_exit(2);
      auto e = MemoryEngine::open(*h);
      if (!e) ::_exit(3);
      if (!(*e)->attach_existing_region("s", E(4, M::L2, "m"), CancelFlag(), false)) ::_exit(4);
      auto region = (*e)->resolve_region("s");
      auto c = (*e)->connect();
      if (!region || !c) ::_exit(5);
      EngineLockGuard guard = (*e)->lock_engine();
      core::arm_file_fault(action, n);
      (void)persist_ann_index_sealed(**h, **c, *region, guard, CancelFlag());
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    test_files::wait_until_unlocked(dir_);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
      return false;
    }
    EXPECT_TRUE(WIFSIGNALED(status));
    return true;
  }

  // The killed child's file lock can outlive its reaping by some
  // milliseconds: wait for it (bounded).
  void reopen_after_kill() {
    db_.reset();
    for (int attempt = 0; attempt < 200; ++attempt) {
      auto h = builder(true).open();
      if (h) {
        db_ = *h;
        return;
      }
      if (!h.error().is(storage::StorageErrorKind::DatabaseLocked)) FAIL() << h.error().display();
      ::usleep(10000);
    }
    FAIL() << "the database stayed locked";
  }

  void check_consistent() {
    std::optional<AnnSegmentRecord> record = segment_record();
    auto c = conn();
    // Segment tables exist only with their record.
    const std::vector<std::string> names = db_->table_names().value();
    for (const std::string& name : names) {
      if (!name.starts_with("__annseg_r")) continue;
      EXPECT_TRUE(record.has_value()) << name;
      EXPECT_EQ(name, segment_table());
    }
    // Every live slot is an atom row's key or the recorded segment's key.
    std::set<std::pair<uint64_t, uint64_t>> allowed;
    auto atoms = c->query("SELECT id, key_gen FROM " + atom_table(), {}).value();
    for (const auto& row : atoms.rows)
      allowed.insert({static_cast<uint64_t>(row[0].as_integer()), static_cast<uint64_t>(row[1].as_integer())});
    EXPECT_EQ(atoms.rows.size(), 6u);
    if (record) allowed.insert({static_cast<uint64_t>(record->id), static_cast<uint64_t>(record->gen)});
    auto lock = db_->key_stores().lock_atom_store();
    auto store = lock.open(false);
    ASSERT_TRUE(store);
    std::vector<uint32_t> slots((*store)->slot_count());
    for (uint32_t i = 0; i < slots.size(); ++i) slots[i] = i;
    const std::vector<core::SlotResult> records = (*store)->read_slots(slots).value();
    for (const auto& r : records) {
      ASSERT_TRUE(r);
      if (r->state == core::SlotState::Live) EXPECT_TRUE(allowed.contains({r->owner, r->generation})) << r->owner;
    }
  }

  std::filesystem::path template_;
};

TEST_F(AnnsegCrash, KilledPersistLeavesWholeAtomsAndNoOrphanKeyOrTable) {
  build_template();
  int kills = 0;
  for (auto action : {core::FaultAction::KillBefore, core::FaultAction::KillAfter}) {
    for (uint64_t n = 1; n < 400; ++n) {
      if (!persist_killed(action, n)) break;
      ++kills;
      SCOPED_TRACE(std::string(action == core::FaultAction::KillBefore ? "before " : "after ") + std::to_string(n));
      reopen_after_kill();
      engine_ = engine();
      ASSERT_NE(engine_, nullptr);
      ASSERT_EQ(outcome(engine_->attach_existing_region("s", E(4, M::L2, "m"), CancelFlag(), false)), "ok");
      check_consistent();
      // Whatever segment survived describes the rows, or is refused.
      EXPECT_EQ(ids({{0, 0, 0, 0}}).size(), 6u);
      // A rerun persists a segment that a fresh engine loads.
      auto again = persist();
      ASSERT_TRUE(again) << outcome(again);
      check_consistent();
      drop_cache();
      EXPECT_EQ(ids({{0, 0, 0, 0}}).size(), 6u);
      ASSERT_NE(cache(), nullptr);
      EXPECT_EQ(cache()->segment_digest, again->segment_b3);
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(kills, 4);
}

}  // namespace
}  // namespace dz::mem::testing
