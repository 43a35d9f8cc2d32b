// Region creation and sealed region drop killed at each counted file
// operation in turn (a forked child dies just before or just after it). The
// next open must succeed and leave a consistent memory: every live key
// bound or referenced, sealed rows with their keys, no dependant without
// its atom, other regions intact; the region itself usable, gone, or (for a
// drop) forgotten and finished by a second drop.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "core/file_ops.hpp"
#include "mem_builder.hpp"
#include "mem_fixture.hpp"
#include "killed_holder.hpp"

namespace dz::mem::testing {
namespace {

using M = EmbeddingMetric;
const std::string kTable = "memory_atoms_d4_l2_enc";

class CrashTest : public MemTest {
 protected:
  // A template state: a plaintext region, a sealed region "keep" with two
  // atoms, and (for drops) a sealed region "s" with atoms, their edges,
  // records and policies, and a segment.
  void build_template(bool with_victim) {
    auto e = engine();
    ASSERT_EQ(e->create_region("p", E(4, M::Cosine, "m")).value(), 1);
    ASSERT_EQ(e->create_encrypted_region("keep", E(4, M::L2, "m")).value(), 2);
    if (with_victim) ASSERT_EQ(e->create_encrypted_region("s", E(4, M::L2, "m")).value(), 3);
    e.reset();
    StateBuilder b(db_);
    b.sealed_atom(kTable, 1, 2);
    b.sealed_atom(kTable, 2, 2);
    if (with_victim) {
      for (int64_t id = 10; id < 14; ++id) b.sealed_atom(kTable, id, 3);
      b.edge(10, 11, "causes");
      b.edge(1, 12, "refines");  // from the kept region into the victim
      b.policy(3, 10);
      b.similarity(10, 13);
      b.idempotency(3, "k", 13);
      b.segment_record(3, 500);
      b.segment_table(annseg_table_name(3, kTable), 1);
    }
    db_.reset();
    template_ = dir_ / "template";
    std::filesystem::create_directory(template_);
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
      if (entry.is_regular_file()) std::filesystem::copy_file(entry.path(), template_ / entry.path().filename());
  }

  void restore_template() {
    db_.reset();
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
      if (entry.is_regular_file()) std::filesystem::remove(entry.path());
    for (const auto& entry : std::filesystem::directory_iterator(template_))
      std::filesystem::copy_file(entry.path(), dir_ / entry.path().filename());
  }

  // Runs `op` in a child killed at the n-th counted operation. True when
  // the child was killed, false when the operation finished first.
  template <class Op>
  bool run_killed(core::FaultAction action, uint64_t n, Op op) {
    restore_template();
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto h = builder(true).open();
      if (!h) ::_exit(2);
      auto e = MemoryEngine::open(*h);
      if (!e) ::_exit(3);
      core::arm_file_fault(action, n);
      op(**e);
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

  // The invariants every open must restore.
  void check_consistent(const std::string& where) {
    SCOPED_TRACE(where);
    auto c = conn();
    // Live region keys are bound by their rows.
    const std::vector<core::LiveRegionSlot> region_slots = db_->list_region_slots().value();
    for (const auto& slot : region_slots) {
      EXPECT_EQ(rows("SELECT count(*) FROM memory_regions WHERE encrypted = 1 AND id = " +
                     std::to_string(slot.region_id) + " AND rsk_slot = " + std::to_string(slot.slot) +
                     " AND rsk_gen = " + std::to_string(slot.generation)),
                "1");
    }
    // Sealed rows and live atom keys match one to one (no segment survives
    // a crash test: the victim's is either intact or gone with it).
    std::set<std::tuple<int64_t, uint32_t, uint64_t>> referenced;
    auto sealed = c->query("SELECT id, key_slot, key_gen FROM " + kTable, {}).value();
    for (const auto& row : sealed.rows)
      referenced.insert({row[0].as_integer(), static_cast<uint32_t>(row[1].as_integer()),
                         static_cast<uint64_t>(row[2].as_integer())});
    std::set<std::tuple<int64_t, uint32_t, uint64_t>> live;
    {
      auto lock = db_->key_stores().lock_atom_store();
      auto store = lock.open(false);
      ASSERT_TRUE(store);
      std::vector<uint32_t> slots((*store)->slot_count());
      for (uint32_t i = 0; i < slots.size(); ++i) slots[i] = i;
      const std::vector<core::SlotResult> records = (*store)->read_slots(slots).value();
      for (const auto& r : records) {
        ASSERT_TRUE(r);
        if (r->state == core::SlotState::Live && r->owner != 500) live.insert({static_cast<int64_t>(r->owner), 0, r->generation});
      }
    }
    std::set<std::tuple<int64_t, uint32_t, uint64_t>> referenced_owners;
    for (const auto& [id, slot, gen] : referenced) referenced_owners.insert({id, 0, gen});
    EXPECT_EQ(live, referenced_owners);
    // No dependant without its atom.
    const std::string atoms = "(SELECT id FROM " + kTable + ")";
    EXPECT_EQ(rows("SELECT count(*) FROM memory_edges WHERE src_id NOT IN " + atoms + " OR dst_id NOT IN " + atoms), "0");
    EXPECT_EQ(rows("SELECT count(*) FROM memory_similarity_policies WHERE src_id NOT IN " + atoms), "0");
    EXPECT_EQ(rows("SELECT count(*) FROM memory_idempotency WHERE atom_id NOT IN " + atoms), "0");
    // The other regions are intact.
    EXPECT_EQ(rows("SELECT id FROM " + kTable + " WHERE region_id = 2 ORDER BY id"), "1;2");
    EXPECT_EQ(rows("SELECT name FROM memory_regions WHERE id IN (1, 2) ORDER BY id"), "p;keep");
  }

  std::filesystem::path template_;
};

TEST_F(CrashTest, KilledSealedCreationLeavesAUsableRegionOrNone) {
  build_template(false);
  int kills = 0;
  for (auto action : {core::FaultAction::KillBefore, core::FaultAction::KillAfter}) {
    for (uint64_t n = 1; n < 200; ++n) {
      const bool killed = run_killed(action, n, [](MemoryEngine& e) {
        (void)e.create_encrypted_region("s", E(4, M::L2, "m"));
      });
      if (!killed) break;
      ++kills;
      const std::string where = std::string(action == core::FaultAction::KillBefore ? "before " : "after ") +
                                std::to_string(n);
      reopen();
      auto e = engine();
      ASSERT_NE(e, nullptr) << where;
      check_consistent(where);
      const std::string row = rows("SELECT id FROM memory_regions WHERE name = 's'");
      if (row.empty()) {
        EXPECT_EQ(db_->list_region_slots().value().size(), 1u) << where;  // only keep's
      } else {
        EXPECT_EQ(outcome(e->attach_existing_region("s", E(4, M::L2, "m"), CancelFlag(), false)), "ok") << where;
      }
      EXPECT_EQ(outcome(e->create_encrypted_region("s", E(4, M::L2, "m"))), "ok") << where;
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(kills, 2);
}

TEST_F(CrashTest, KilledSealedDropIsIntactGoneOrForgottenAndFinishedByASecondDrop) {
  build_template(true);
  int kills = 0;
  std::set<std::string> outcomes;
  for (auto action : {core::FaultAction::KillBefore, core::FaultAction::KillAfter}) {
    for (uint64_t n = 1; n < 400; ++n) {
      const bool killed = run_killed(action, n, [](MemoryEngine& e) { (void)e.drop_region("s"); });
      if (!killed) break;
      ++kills;
      const std::string where = std::string(action == core::FaultAction::KillBefore ? "before " : "after ") +
                                std::to_string(n);
      reopen();
      auto e = engine();
      ASSERT_NE(e, nullptr) << where;
      check_consistent(where);
      const bool row = !rows("SELECT id FROM memory_regions WHERE name = 's'").empty();
      const std::string atoms = rows("SELECT id FROM " + kTable + " WHERE region_id = 3 ORDER BY id");
      if (!row) {
        outcomes.insert("gone");
        EXPECT_EQ(atoms, "") << where;
      } else {
        auto attached = e->attach_existing_region("s", E(4, M::L2, "m"), CancelFlag(), false);
        if (attached) {
          outcomes.insert("intact");
          EXPECT_EQ(atoms, "10;11;12;13") << where;
        } else {
          outcomes.insert("forgotten");
          EXPECT_EQ(attached.error().display(),
                    "region 's' has been forgotten: its content key was cryptographically erased")
              << where;
          EXPECT_EQ(atoms, "") << where;
        }
        EXPECT_EQ(outcome(e->drop_region("s")), "ok") << where;
        EXPECT_EQ(rows("SELECT count(*) FROM memory_regions WHERE name = 's'"), "0") << where;
        check_consistent(where + " after the second drop");
      }
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(kills, 2);
  EXPECT_TRUE(outcomes.contains("forgotten"));
}

}  // namespace
}  // namespace dz::mem::testing
