// Forget and cascading forget of a sealed region killed at each counted
// write, sync and truncate of the atom key store, and at each write and sync
// of the database file, in turn (a forked child dies just before or just
// after it). After the next open every atom is whole or gone, no live key
// lacks its row or kept segment, no segment table lacks its record, and a
// second run of the same forget finishes as if nothing had happened.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "core/file_ops.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/sealed/cascade_forget.hpp"
#include "mem/sealed/forget.hpp"
#include "mem/sealed/verify.hpp"
#include "mem_builder.hpp"
#include "mem_fixture.hpp"
#include "storage/io/mmap_io.hpp"
#include "killed_holder.hpp"

namespace dz::mem::testing {
namespace {

using M = EmbeddingMetric;
using storage::StorageError;
const std::string kTable = "memory_atoms_d4_l2_enc";
constexpr int64_t kSegmentId = 500;

// The database file's changes (writes, syncs, length changes), counted like
// the core's file operations so that a child can die at the n-th.
std::atomic<uint64_t> g_db_ops{0};
std::atomic<uint64_t> g_db_target{0};
std::atomic<core::FaultAction> g_db_action{core::FaultAction::None};

class KillingIo final : public storage::PageIo {
 public:
  explicit KillingIo(std::unique_ptr<storage::PageIo> inner) : inner_(std::move(inner)) {}
  Result<void, StorageError> read_at(uint64_t offset, std::span<uint8_t> dst) override {
    return inner_->read_at(offset, dst);
  }
  Result<void, StorageError> write_at(uint64_t offset, std::span<const uint8_t> data) override {
    return counted([&] { return inner_->write_at(offset, data); });
  }
  Result<void, StorageError> sync() override {
    return counted([&] { return inner_->sync(); });
  }
  Result<uint64_t, StorageError> len() override { return inner_->len(); }
  Result<void, StorageError> set_len(uint64_t length) override {
    return counted([&] { return inner_->set_len(length); });
  }
  Result<void, StorageError> write_pages(std::span<const storage::FrameItem> items) override {
    return counted([&] { return inner_->write_pages(items); });
  }
  Result<void, StorageError> write_page_refs(std::span<const storage::FrameRefItem> items) override {
    return counted([&] { return inner_->write_page_refs(items); });
  }
  Result<void, StorageError> write_pages_and_sync(std::span<const storage::FrameItem> items) override {
    return counted([&] { return inner_->write_pages_and_sync(items); });
  }
  Result<void, StorageError> write_at_and_set_byte(uint64_t byte_offset, uint8_t byte, uint64_t offset,
                                                   std::span<const uint8_t> data) override {
    return counted([&] { return inner_->write_at_and_set_byte(byte_offset, byte, offset, data); });
  }

 private:
  template <class Op>
  Result<void, StorageError> counted(Op op) {
    const uint64_t n = g_db_ops.fetch_add(1) + 1;
    const core::FaultAction action = g_db_action.load();
    const bool hit = action != core::FaultAction::None && n == g_db_target.load();
    if (hit && action == core::FaultAction::KillBefore) ::_exit(137);
    auto r = op();
    if (hit && action == core::FaultAction::KillAfter) ::_exit(137);
    return r;
  }
  std::unique_ptr<storage::PageIo> inner_;
};

enum class Target { KeyStore, Database };

struct Atoms {
  int64_t a = 0, b = 0, c = 0, d = 0, keep = 0;
};

class ForgetCrashTest : public MemTest {
 protected:
  // Region "keep" (1) with one atom; region "s" (2) with c derived from b
  // derived from a, d keyed and linked to a, and a persisted segment.
  void build_template() {
    auto e = engine();
    ASSERT_TRUE(e->create_encrypted_region("keep", E(4, M::L2, "m")));
    ASSERT_TRUE(e->create_encrypted_region("s", E(4, M::L2, "m")));
    auto put = [&](std::string_view region, std::string text) {
      AtomInput in;
      in.kind = "fact";
      in.text = std::move(text);
      auto id = remember(*e, region, in, {}, nullptr);
      EXPECT_TRUE(id) << id.error().display();
      return id ? *id : -1;
    };
    atoms_.keep = put("keep", "kept");
    atoms_.a = put("s", "alpha");
    atoms_.b = put("s", "beta");
    atoms_.c = put("s", "gamma");
    AtomInput keyed;
    keyed.kind = "fact";
    keyed.text = "delta";
    auto d = remember_if_absent_keyed(*e, "s", keyed, {}, nullptr, "k1");
    ASSERT_TRUE(d) << d.error().display();
    atoms_.d = d->id;
    ASSERT_TRUE(link(*e, "s", atoms_.b, atoms_.a, EdgeKind::DerivedFrom, 1.0f, nullptr));
    ASSERT_TRUE(link(*e, "s", atoms_.c, atoms_.b, EdgeKind::DerivedFrom, 1.0f, nullptr));
    ASSERT_TRUE(link(*e, "s", atoms_.d, atoms_.a, EdgeKind::Causes, 1.0f, nullptr));
    e.reset();
    StateBuilder b(db_);
    b.segment_record(2, kSegmentId);
    b.segment_table(annseg_table_name(2, kTable), 1);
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

  // Runs `op` in a child killed at the n-th counted operation of `target`.
  // True when the child was killed, false when the operation finished first.
  bool run_killed(Target target, core::FaultAction action, uint64_t n,
                  const std::function<void(MemoryEngine&)>& op) {
    restore_template();
    const pid_t pid = ::fork();
    if (pid == 0) {
      core::DatabaseBuilder b = builder(true);
      b.sync_mode(txn::SyncMode::Full);
      b.io_factory([](storage::UniqueFd fd) -> Result<std::unique_ptr<storage::PageIo>, StorageError> {
        auto io = DZ_TRY(storage::MmapIo::open(std::move(fd)));
        return std::unique_ptr<storage::PageIo>(std::make_unique<KillingIo>(std::move(io)));
      });
      auto h = std::move(b).open();
      if (!h) ::_exit(2);
      auto e = MemoryEngine::open(*h);
      if (!e) ::_exit(3);
      if (!(*e)->attach_existing_region("s", E(4, M::L2, "m"), CancelFlag(), false)) ::_exit(4);
      if (target == Target::KeyStore) {
        core::arm_file_fault(action, n);
      } else {
        g_db_ops = 0;
        g_db_target = n;
        g_db_action = action;
      }
      op(**e);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    test_files::wait_until_unlocked(dir_);
    if (WIFEXITED(status) && WEXITSTATUS(status) != 137) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
      return false;
    }
    return true;
  }

  // Verdict text per atom id of `region`.
  std::map<int64_t, std::string> verdicts(MemoryEngine& e, std::string_view region, std::vector<int64_t> ids) {
    std::map<int64_t, std::string> out;
    auto r = verify(e, region, ids);
    EXPECT_TRUE(r) << r.error().display();
    if (r) {
      for (const auto& a : *r) out[a.atom_id] = std::string(verdict_text(a.verdict));
    }
    return out;
  }

  // The invariants every open restores, and which requested atoms are gone.
  std::set<int64_t> check_consistent(MemoryEngine& e, const std::set<int64_t>& requested, const std::string& where) {
    SCOPED_TRACE(where);
    std::set<int64_t> gone;
    for (auto [id, verdict] : verdicts(e, "s", {atoms_.a, atoms_.b, atoms_.c, atoms_.d})) {
      if (requested.contains(id)) {
        // Gone with the record of its erasure: written with the rows'
        // deletion, or by the open's repair when the keys went first.
        EXPECT_TRUE(verdict == "authentic" || verdict == "key_erased") << id << " " << verdict;
        if (verdict == "key_erased") gone.insert(id);
      } else {
        EXPECT_EQ(verdict, "authentic") << id;
      }
    }
    EXPECT_EQ(verdicts(e, "keep", {atoms_.keep})[atoms_.keep], "authentic");
    // Live keys and sealed rows match one to one, beside the segment's key.
    std::set<std::pair<int64_t, uint64_t>> bound;
    auto c = conn();
    auto sealed = c->query("SELECT id, key_gen FROM " + kTable, {});
    EXPECT_TRUE(sealed) << sealed.error().display();
    if (!sealed) return gone;
    for (const auto& row : sealed->rows) bound.insert({row[0].as_integer(), static_cast<uint64_t>(row[1].as_integer())});
    std::set<std::pair<int64_t, uint64_t>> live;
    bool segment_key_live = false;
    {
      auto lock = db_->key_stores().lock_atom_store();
      auto store = lock.open(false);
      EXPECT_TRUE(store);
      if (store) {
        std::vector<uint32_t> slots((*store)->slot_count());
        for (uint32_t i = 0; i < slots.size(); ++i) slots[i] = i;
        auto records = (*store)->read_slots(slots);
        EXPECT_TRUE(records) << records.error().display();
        for (const auto& r : records ? *records : std::vector<core::SlotResult>{}) {
          EXPECT_TRUE(r);
          if (!r || r->state != core::SlotState::Live) continue;
          if (r->owner == static_cast<uint64_t>(kSegmentId)) {
            segment_key_live = true;
          } else {
            live.insert({static_cast<int64_t>(r->owner), r->generation});
          }
        }
      }
    }
    EXPECT_EQ(live, bound);
    const bool record = rows("SELECT count(*) FROM memory_meta WHERE key LIKE 'annseg_2:%'") == "3";
    auto listed = db_->table_names();
    EXPECT_TRUE(listed) << listed.error().display();
    const std::vector<std::string> names = listed ? *listed : std::vector<std::string>{};
    const bool table = std::find(names.begin(), names.end(), annseg_table_name(2, kTable)) != names.end();
    if (table) EXPECT_TRUE(record);
    if (segment_key_live) EXPECT_TRUE(record && table);
    // No dependant without its atom.
    const std::string atoms = "(SELECT id FROM " + kTable + ")";
    EXPECT_EQ(rows("SELECT count(*) FROM memory_edges WHERE src_id NOT IN " + atoms + " OR dst_id NOT IN " + atoms),
              "0");
    EXPECT_EQ(rows("SELECT count(*) FROM memory_idempotency WHERE atom_id NOT IN " + atoms), "0");
    return gone;
  }

  // The atoms of region "s" derived from `roots`, directly or through a
  // chain, over the derived_from edges stored now (roots included).
  std::set<int64_t> derived_closure(std::set<int64_t> roots) {
    std::set<int64_t> closure;
    std::vector<int64_t> frontier(roots.begin(), roots.end());
    while (!frontier.empty()) {
      const int64_t id = frontier.back();
      frontier.pop_back();
      if (!closure.insert(id).second) continue;
      auto sources = conn()->query(
          "SELECT src_id FROM memory_edges WHERE kind = 'derived_from' AND dst_id = " + std::to_string(id), {});
      EXPECT_TRUE(sources) << sources.error().display();
      if (!sources) break;
      for (const auto& row : sources->rows) frontier.push_back(row[0].as_integer());
    }
    return closure;
  }

  // Kills the operation at every counted operation of both files in turn;
  // after each, the open repairs, the rerun finishes, and the outcome is the
  // model's (`predict` maps the atoms gone after the crash to those gone
  // after the rerun); everything else stays authentic.
  void kill_everywhere(const std::function<Result<ErasureReceipt, MemoryError>(MemoryEngine&)>& op,
                       const std::set<int64_t>& requested,
                       const std::function<std::set<int64_t>(const std::set<int64_t>&)>& predict) {
    std::set<size_t> partial_outcomes;
    int kills = 0;
    auto check_after_kill = [&](const std::string& where) {
      ++kills;
      reopen();
      auto e = engine();
      ASSERT_NE(e, nullptr) << where;
      ASSERT_TRUE(e->attach_existing_region("s", E(4, M::L2, "m"), CancelFlag(), false)) << where;
      ASSERT_TRUE(e->attach_existing_region("keep", E(4, M::L2, "m"), CancelFlag(), false)) << where;
      const std::set<int64_t> gone = check_consistent(*e, requested, where);
      partial_outcomes.insert(gone.size());
      const std::set<int64_t> expected = predict(gone);
      auto rerun = op(*e);
      ASSERT_TRUE(rerun) << where << ": " << rerun.error().display();
      EXPECT_EQ(check_consistent(*e, requested, where + ", rerun"), expected);
    };
    auto run = [&](MemoryEngine& e) { (void)op(e); };
    // Dying after the n-th operation leaves the files as dying before the
    // next one does: every point is reached by dying before it, and the end
    // by dying after the last.
    for (Target target : {Target::KeyStore, Target::Database}) {
      const std::string name = target == Target::KeyStore ? "key store " : "database ";
      uint64_t n = 1;
      for (; n < 200; ++n) {
        if (!run_killed(target, core::FaultAction::KillBefore, n, run)) break;
        check_after_kill(name + "before " + std::to_string(n));
        if (HasFailure()) return;
      }
      ASSERT_GT(n, 1u) << name;
      ASSERT_TRUE(run_killed(target, core::FaultAction::KillAfter, n - 1, run)) << name;
      check_after_kill(name + "after " + std::to_string(n - 1));
      if (HasFailure()) return;
    }
    EXPECT_GT(kills, 4);
    // Both ends were seen: untouched and completely forgotten.
    EXPECT_TRUE(partial_outcomes.contains(0));
    EXPECT_TRUE(partial_outcomes.contains(requested.size()));
  }

  std::filesystem::path template_;
  Atoms atoms_;
};

TEST_F(ForgetCrashTest, KilledForgetIsWholeOrGoneAndFinishedByARerun) {
  build_template();
  const std::vector<int64_t> ids = {atoms_.a, atoms_.d};
  const std::set<int64_t> requested = {atoms_.a, atoms_.d};
  kill_everywhere([&](MemoryEngine& e) { return forget(e, "s", ids, false); }, requested,
                  [&](const std::set<int64_t>&) { return requested; });
}

TEST_F(ForgetCrashTest, KilledCascadeIsWholeOrGoneAndFinishedByARerun) {
  build_template();
  const std::vector<int64_t> ids = {atoms_.a};
  // A crash that erased some of the closure leaves their rows to the next
  // open, which deletes them with their edges: the rerun follows the edges
  // that are left, so dependants of an atom erased by the crash stay.
  kill_everywhere([&](MemoryEngine& e) { return forget_cascade(e, "s", ids, false); },
                  {atoms_.a, atoms_.b, atoms_.c}, [&](const std::set<int64_t>& gone) {
                    std::set<int64_t> out = gone;
                    if (!gone.contains(atoms_.a)) out.merge(derived_closure({atoms_.a}));
                    return out;
                  });
}

}  // namespace
}  // namespace dz::mem::testing
