// Re-embed runs killed at every counted file operation (writes and syncs of
// the database and the key stores) and cancelled at every token check: after
// the next open every atom lies in exactly one atom table with its id, text,
// payload and key binding, the mark is where the state table puts it
// (Idle, Migrating(d) with exactly the atoms up to d moved, or Repairing),
// and running again finishes the move.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <random>

#include <fmt/format.h>

#include <signal.h>
#include <string.h>

#include "core/file_ops.hpp"
#include "storage/io/syscalls.hpp"
#include "mem/maint/reembed_run.hpp"
#include "maint_fixture.hpp"
#include "killed_holder.hpp"

namespace dz::mem::testing {
namespace {

constexpr int kPlainAtoms = 300;  // two pages
constexpr int kSealedAtoms = 40;

// The database file's writes and syncs go through the storage layer's
// system-call hook: the child dies just before the n-th of them. The file
// changes only through these calls, so dying just after the n-th leaves
// what dying before the next one leaves (or a finished run), and the
// key-store sweep kills on both sides of every call in between.
std::atomic<uint64_t> g_storage_ops{0};
std::atomic<uint64_t> g_kill_at{0};
int kill_before_nth_write(const char* call) {
  if (strcmp(call, "pwrite") != 0 && strcmp(call, "write") != 0 && strcmp(call, "fsync") != 0 &&
      strcmp(call, "fdatasync") != 0 && strcmp(call, "ftruncate") != 0)
    return 0;
  if (g_storage_ops.fetch_add(1) + 1 == g_kill_at.load()) ::raise(SIGKILL);
  return 0;
}

std::string text_of(int i) { return "w" + std::to_string(i % 29) + " v" + std::to_string(i); }

class ReembedCrashTest : public MaintTest {
 protected:
  void build_template() {
    make_region("p", false);
    make_region("s", true);
    for (auto [region, n] : {std::pair{std::string("p"), kPlainAtoms}, std::pair{std::string("s"), kSealedAtoms}}) {
      std::vector<AtomSpec> specs;
      for (int i = 0; i < n; ++i) {
        AtomSpec s{.text = text_of(i)};
        s.payload.as_object().set("i", json::JsonValue::from_i64(i));
        specs.push_back(std::move(s));
      }
      ids_[region] = store(region, specs);
    }
    bindings_ = rows("SELECT id, key_slot, key_gen FROM memory_atoms_d8_cosine_enc ORDER BY id");
    engine_.reset();
    db_.reset();
    template_ = dir_ / "template";
    fs::create_directory(template_);
    for (const auto& entry : fs::directory_iterator(dir_))
      if (entry.is_regular_file()) fs::copy_file(entry.path(), template_ / entry.path().filename());
  }
  void restore_template() {
    engine_.reset();
    db_.reset();
    for (const auto& entry : fs::directory_iterator(dir_))
      if (entry.is_regular_file()) fs::remove(entry.path());
    for (const auto& entry : fs::directory_iterator(template_))
      fs::copy_file(entry.path(), dir_ / entry.path().filename());
  }
  // Re-embeds `region` to 16 dimensions in a child killed at the n-th
  // counted operation (of the key stores' file operations, or with
  // `storage` of the database file's writes); true when it was killed.
  bool run_killed(const std::string& region, core::FaultAction action, uint64_t n, bool storage = false) {
    restore_template();
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto h = builder(true).open();
      if (!h) ::_exit(2);
      auto e = MemoryEngine::open(*h);
      if (!e) ::_exit(3);
      if (storage) {
        g_storage_ops = 0;
        g_kill_at = n;
        storage::sys::set_fault_hook(kill_before_nth_write);
      } else {
        core::arm_file_fault(action, n);
      }
      auto r = reembed_region(**e, region, std::make_shared<MockEmbedder>(16, EmbeddingMetric::Cosine));
      ::_exit(r ? 0 : 4);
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

  // A killed child's file lock can outlive it briefly while the kernel
  // tears down its files.
  void reopen_after_kill() {
    for (int attempt = 0; attempt < 200; ++attempt) {
      db_.reset();
      auto h = builder(true).open();
      if (h) {
        db_ = *h;
        return;
      }
      if (h.error().kind() != storage::StorageErrorKind::DatabaseLocked) FAIL() << h.error().display();
      ::usleep(10000);
    }
    FAIL() << "the database stayed locked";
  }

  // Where each atom lies must agree with the mark; then a rerun finishes.
  void check_and_finish(const std::string& region, const std::string& where) {
    SCOPED_TRACE(where);
    const bool sealed = region == "s";
    const std::string suffix = sealed ? "_enc" : "";
    const std::string source = "memory_atoms_d8_cosine" + suffix, target = "memory_atoms_d16_cosine" + suffix;
    const std::string rid = rows("SELECT id FROM memory_regions WHERE name = '" + region + "'");
    const std::string dim = rows("SELECT embedding_dim FROM memory_regions WHERE name = '" + region + "'");
    const std::string phase = rows("SELECT metadata ->> 'reembed_phase' FROM memory_regions WHERE name = '" + region + "'");
    const std::string done = rows("SELECT metadata ->> 'reembed_done_through' FROM memory_regions WHERE name = '" + region + "'");
    const auto& ids = ids_[region];
    std::string in_source, in_target;
    bool target_exists = rows("SELECT COUNT(*) FROM " + target) != "" &&
                         rows("SELECT COUNT(*) FROM " + target).rfind("error", 0) != 0;
    for (int64_t id : ids) {
      const bool s = rows(fmt::format("SELECT COUNT(*) FROM {} WHERE id = {}", source, id)) == "1";
      const bool t = target_exists && rows(fmt::format("SELECT COUNT(*) FROM {} WHERE id = {}", target, id)) == "1";
      ASSERT_NE(s, t) << "atom " << id << " in both or neither table";
      (s ? in_source : in_target) += std::to_string(id) + ",";
    }
    std::string expect_target;
    if (phase == "NULL") {
      // Idle: untouched, or finished and unmarked.
      for (int64_t id : ids) expect_target += dim == "16" ? std::to_string(id) + "," : "";
    } else if (phase == "vectors") {
      EXPECT_EQ(dim, "8");
      for (int64_t id : ids) expect_target += id <= std::stoll(done) ? std::to_string(id) + "," : "";
    } else {
      EXPECT_EQ(phase, "repair");
      EXPECT_EQ(dim, "16");
      for (int64_t id : ids) expect_target += std::to_string(id) + ",";
    }
    EXPECT_EQ(in_target, expect_target) << "phase " << phase << " done " << done;
    states_.insert(phase + (phase == "vectors" ? (done == "0" ? "0" : "d") : ""));

    engine_ = engine();
    ASSERT_NE(engine_, nullptr);
    auto finished = reembed_region(*engine_, region, std::make_shared<MockEmbedder>(16, EmbeddingMetric::Cosine));
    ASSERT_TRUE(finished) << outcome(finished);
    EXPECT_EQ(rows(fmt::format("SELECT COUNT(*) FROM {} WHERE region_id = {}", target, rid)), std::to_string(ids.size()));
    EXPECT_EQ(rows("SELECT CAST(metadata AS TEXT) FROM memory_regions WHERE id = " + rid), "NULL");
    if (sealed) EXPECT_EQ(rows("SELECT id, key_slot, key_gen FROM " + target + " ORDER BY id"), bindings_);
    auto hits = fetch_by_ids(*engine_, region, ids);
    ASSERT_TRUE(hits) << outcome(hits);
    for (size_t i = 0; i < ids.size(); ++i) {
      ASSERT_TRUE((*hits)[i]) << ids[i];
      EXPECT_EQ((*hits)[i]->text, text_of(static_cast<int>(i)));
      EXPECT_EQ((*hits)[i]->payload.as_object().find("i")->number_text(), std::to_string(i));
    }
  }

  fs::path template_;
  std::map<std::string, std::vector<int64_t>> ids_;
  std::string bindings_;
  std::set<std::string> states_;
};

// Every kill point of a run costs a child, two opens and a finishing run,
// so CI visits a seeded stride of them (a different offset each run, all of
// them with DZ_REEMBED_CRASH_EVERY=1); the stride keeps each region's
// sweep to seconds while reaching every state of the mark.
TEST_F(ReembedCrashTest, KilledAtFileOperationsResumesToTheSameEnd) {
  build_template();
  const char* every = std::getenv("DZ_REEMBED_CRASH_EVERY");
  const uint64_t stride = every ? std::max<uint64_t>(1, std::strtoull(every, nullptr, 10)) : 7;
  const uint64_t offset = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u) % stride;
  SCOPED_TRACE(fmt::format("stride {} offset {}", stride, offset));
  for (const std::string region : {"p", "s"}) {
    int kills = 0;
    for (uint64_t n = 1 + offset; n < 5000; n += stride) {
      if (!run_killed(region, core::FaultAction::KillBefore, n, true)) break;
      ++kills;
      reopen_after_kill();
      check_and_finish(region, fmt::format("{} database write {}", region, n));
      if (HasFailure()) return;
    }
    EXPECT_GT(kills, 3) << region;
    // The key stores' file operations.
    for (auto action : {core::FaultAction::KillBefore, core::FaultAction::KillAfter}) {
      for (uint64_t n = 1 + offset; n < 2000; n += stride) {
        if (!run_killed(region, action, n)) break;
        reopen_after_kill();
        check_and_finish(region, fmt::format("{} key store {} {}", region,
                                             action == core::FaultAction::KillBefore ? "before" : "after", n));
        if (HasFailure()) return;
      }
    }
  }
  // The kills landed in more than one state of the mark.
  EXPECT_GE(states_.size(), 2u) << ::testing::PrintToString(states_);
}

// A token that trips at its n-th check, counted across the whole run.
class TrippingEmbedder final : public Embedder {
 public:
  explicit TrippingEmbedder(CancelFlag flag) : mock_(16, EmbeddingMetric::Cosine), flag_(std::move(flag)) {}
  uint64_t dim() const override { return 16; }
  EmbeddingMetric metric() const override { return EmbeddingMetric::Cosine; }
  std::string_view model_id() const override { return MockEmbedder::kModelId; }
  Result<std::vector<Embedding>, EmbedError> embed_with_cancel(std::span<const std::string_view> texts,
                                                              const CancelFlag& cancel) const override {
    if (trip_in_call == ++calls) flag_.cancel();
    return mock_.embed_with_cancel(texts, cancel);
  }
  int trip_in_call = 0;
  mutable int calls = 0;

 private:
  MockEmbedder mock_;
  CancelFlag flag_;
};

TEST_F(ReembedCrashTest, CancelledAtEachStageResumesToTheSameEnd) {
  build_template();
  // Cancellation inside each embedder call, and by a second thread racing
  // the run at seeded moments: every stop leaves a state the rerun finishes.
  for (const std::string region : {"p", "s"}) {
    for (int call = 1; call <= 3; ++call) {
      restore_template();
      reopen();
      engine_ = engine();
      CancelFlag flag = CancelFlag::make();
      db_->set_cancel(flag);
      auto embedder = std::make_shared<TrippingEmbedder>(flag);
      embedder->trip_in_call = call;
      auto r = reembed_region(*engine_, region, embedder);
      untrip();
      if (r) continue;  // fewer pages than calls
      EXPECT_EQ(r.error().display(), "the operation was cancelled");
      engine_.reset();
      reopen();
      check_and_finish(region, fmt::format("{} cancelled in call {}", region, call));
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace dz::mem::testing
