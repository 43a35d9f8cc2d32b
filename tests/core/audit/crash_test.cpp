// Stops the writer at every counted file operation of a rotating append and
// of an upgrade (killing a forked child just before or just after the
// operation, or failing it with EIO) and checks that reopening always finds
// the audit files either as they were before or as they are after.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "base/le.hpp"
#include "core/audit/audit_log.hpp"
#include "core/audit/audit_test_util.hpp"

namespace dz::core::audit {
namespace {

using namespace testing;

const std::string kLive = "db.vantrel-audit";
std::string gen_name(uint32_t g) { return g == 0 ? kLive : kLive + "." + std::to_string(g); }

void copy_dir(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::remove_all(to, ec);
  fs::create_directory(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

enum class Outcome { Killed, Completed };

// Runs `op` in a child that dies at the armed operation; returns whether it
// was killed there or ran to the end.
template <class Op>
Outcome run_in_child(FaultAction action, uint64_t n, Op&& op) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    op([&] { arm_file_fault(action, n); });
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return Outcome::Killed;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return Outcome::Completed;
}

struct RotationScenario {
  uint32_t retention;
  uint32_t rotated;  // generations besides the live file before the append
};

class AuditCrashBase : public ::testing::Test {
 protected:
  void SetUp() override {
    template_dir_ = root_.path() / "template";
    work_dir_ = root_.path() / "work";
    fs::create_directory(template_dir_);
  }
  void TearDown() override { disarm_file_fault(); }

  fs::path a(const fs::path& dir) const { return dir / kLive; }

  // A log whose live file holds one entry (so the next append rotates under a
  // one-byte limit) and `rotated` older generations.
  void build_rotation_template(const RotationScenario& s) {
    auto log = open_log(a(template_dir_), settings(1, std::max<uint32_t>(s.rotated, 1)));
    append_n(*log, static_cast<int>(s.rotated) + 1);
    before_ = masked(snapshot(template_dir_));
    before_last_ = log->last_sequence();
    before_tip_ = log->tip();
  }

  // Reopens the work directory and checks it shows the state before or the
  // state after the rotating append (counting which one it was).
  void check_rotation_state(const RotationScenario& s, const std::string& context) {
    SCOPED_TRACE(context);
    auto log = AuditLog::load_generations(a(work_dir_), kFileId, test_key(), settings(1, s.retention), false);
    ASSERT_TRUE(log) << error_of(log);
    const Snapshot now = masked(snapshot(work_dir_));
    uint64_t expected_last = before_last_;
    ++(now == before_ ? seen_before_ : seen_after_);
    if (now != before_) {
      const uint32_t kept = std::min(s.rotated + 1, s.retention);
      ASSERT_EQ(now.size(), kept + 1u);
      for (uint32_t g = 0; g < kept; ++g) EXPECT_EQ(now.at(gen_name(g + 1)), before_.at(gen_name(g))) << g;
      const auto& live = now.at(kLive);
      ASSERT_GE(live.size(), kHeaderSize);
      EXPECT_TRUE(std::equal(before_tip_.begin(), before_tip_.end(), live.begin() + 32));
      if (live.size() == kHeaderSize) {
        EXPECT_EQ((*log)->live_count(), 0u);
      } else {
        EXPECT_EQ(live.size(), kHeaderSize + 60);
        expected_last += 1;
      }
    }
    EXPECT_EQ((*log)->last_sequence(), expected_last);
    auto history = AuditLog::read_history(work_dir_ / "db");
    ASSERT_TRUE(history) << error_of(history);
    auto reports = AuditLog::verify_history(*history, test_key(), kFileId);
    ASSERT_TRUE(reports) << error_of(reports);
    for (const auto& r : *reports) EXPECT_TRUE(r.chain_valid()) << r.path;
    ASSERT_TRUE((*log)->append(2, {}));
    EXPECT_EQ((*log)->last_sequence(), expected_last + 1);
  }

  TempDir root_;
  fs::path template_dir_, work_dir_;
  Snapshot before_;
  uint64_t before_last_ = 0;
  ChainValue before_tip_{};
  int seen_before_ = 0, seen_after_ = 0;
};

class AuditCrash : public AuditCrashBase, public ::testing::WithParamInterface<RotationScenario> {};

TEST_P(AuditCrash, RotatingAppendSurvivesAKillAtEveryStep) {
  const RotationScenario s = GetParam();
  build_rotation_template(s);
  for (FaultAction action : {FaultAction::KillBefore, FaultAction::KillAfter}) {
    for (uint64_t n = 1;; ++n) {
      ASSERT_LT(n, 200u);
      copy_dir(template_dir_, work_dir_);
      const Outcome outcome = run_in_child(action, n, [&](auto arm) {
        auto log = AuditLog::load_generations(a(work_dir_), kFileId, test_key(), settings(1, s.retention), false);
        if (!log) ::_exit(3);
        arm();
        if (!(*log)->append(2, {})) ::_exit(4);
      });
      check_rotation_state(s, (action == FaultAction::KillBefore ? "killed before op " : "killed after op ") +
                                  std::to_string(n));
      if (HasFatalFailure()) return;
      if (outcome == Outcome::Completed) break;
    }
  }
  // Crashes before the commit point roll back, later ones roll forward.
  EXPECT_GT(seen_before_, 5);
  EXPECT_GT(seen_after_, 5);
}

TEST_P(AuditCrash, RotatingAppendReportsInjectedFailures) {
  const RotationScenario s = GetParam();
  build_rotation_template(s);
  // The operations of an undisturbed append; the last five write the entry
  // (magic, covered bytes, tag, data sync) and rewrite the declared count.
  copy_dir(template_dir_, work_dir_);
  uint64_t total = 0;
  {
    auto log = AuditLog::load_generations(a(work_dir_), kFileId, test_key(), settings(1, s.retention), false);
    arm_file_fault(FaultAction::None, 0);
    ASSERT_TRUE((*log)->append(2, {}));
    total = counted_file_operations();
  }
  bool saw_combined = false;
  for (uint64_t repeat : {uint64_t{1}, uint64_t{1000}}) {
    for (uint64_t n = 1; n <= total; ++n) {
      copy_dir(template_dir_, work_dir_);
      const std::string context = "EIO at op " + std::to_string(n) + " repeat " + std::to_string(repeat);
      {
        auto log = AuditLog::load_generations(a(work_dir_), kFileId, test_key(), settings(1, s.retention), false);
        ASSERT_TRUE(log);
        arm_file_fault(FaultAction::FailWithEio, n, repeat);
        auto r = (*log)->append(2, {});
        disarm_file_fault();
        if (n == total) {
          EXPECT_TRUE(r) << context;  // only the advisory count failed
          EXPECT_TRUE((*log)->unusable()) << context;
        } else if (n + 4 >= total && repeat == 1) {
          EXPECT_FALSE(r) << context;
          EXPECT_FALSE((*log)->unusable()) << context;  // the entry was taken back
        } else {
          EXPECT_FALSE(r) << context;
          EXPECT_TRUE((*log)->unusable()) << context;
          if (!r && r.error().display().find("rollback also failed") != std::string::npos) saw_combined = true;
        }
      }
      check_rotation_state(s, context);
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_TRUE(saw_combined);
}

TEST_F(AuditCrashBase, RecoveryItselfSurvivesAKillAtEveryStep) {
  // A crash inside the recovery of a crashed rotation: recovery must pick up
  // from wherever the first recovery stopped.
  const RotationScenario s{3, 3};
  build_rotation_template(s);
  const fs::path crashed = root_.path() / "crashed";
  for (uint64_t m = 1;; ++m) {
    ASSERT_LT(m, 200u);
    copy_dir(template_dir_, crashed);
    const Outcome first = run_in_child(FaultAction::KillBefore, m, [&](auto arm) {
      auto log = AuditLog::load_generations(a(crashed), kFileId, test_key(), settings(1, s.retention), false);
      if (!log) ::_exit(3);
      arm();
      if (!(*log)->append(2, {})) ::_exit(4);
    });
    if (first == Outcome::Completed) break;
    if (!fs::exists(rotation_work_path(a(crashed)))) continue;  // nothing for recovery to do
    for (uint64_t k = 1;; ++k) {
      ASSERT_LT(k, 100u);
      copy_dir(crashed, work_dir_);
      const Outcome second = run_in_child(FaultAction::KillBefore, k, [&](auto arm) {
        arm();
        (void)AuditLog::scan_rotation_dir(a(work_dir_), test_key());
      });
      check_rotation_state(s, "append killed before op " + std::to_string(m) + ", recovery killed before op " +
                                  std::to_string(k));
      if (HasFatalFailure()) return;
      if (second == Outcome::Completed) break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(RetentionAndGenerations, AuditCrash,
                         ::testing::Values(RotationScenario{1, 0}, RotationScenario{1, 1}, RotationScenario{1, 2},
                                           RotationScenario{3, 0}, RotationScenario{3, 1}, RotationScenario{3, 2},
                                           RotationScenario{3, 3}, RotationScenario{3, 4}),
                         [](const auto& info) {
                           return "retention" + std::to_string(info.param.retention) + "_rotated" +
                                  std::to_string(info.param.rotated);
                         });

// ---- Upgrade ----

class AuditUpgradeCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    template_dir_ = root_.path() / "template";
    work_dir_ = root_.path() / "work";
    fs::create_directory(template_dir_);
    auto log = open_log(template_dir_ / kLive, settings(1 << 20, 3), 1);
    append_n(*log, 3, 17);
    before_ = read_file(template_dir_ / kLive);
  }
  void TearDown() override { disarm_file_fault(); }

  void check_upgrade_state(const std::string& context) {
    SCOPED_TRACE(context);
    auto log = AuditLog::load_generations(work_dir_ / kLive, kFileId, test_key(), {}, false);
    ASSERT_TRUE(log) << error_of(log);
    const Snapshot now = snapshot(work_dir_);
    ASSERT_EQ(now.size(), 1u) << "leftover files";
    const auto& live = now.at(kLive);
    ASSERT_EQ(live.size(), before_.size());
    EXPECT_TRUE(std::equal(before_.begin() + kHeaderSize, before_.end(), live.begin() + kHeaderSize));
    if (load_u32(live.data() + 4) == 1) {
      EXPECT_EQ(mask_count(live), mask_count(before_));
    } else {
      EXPECT_EQ(load_u32(live.data() + 4), 2u);
      EXPECT_EQ(load_u64(live.data() + 8), kFileId);
      EXPECT_EQ(load_u64(live.data() + 16), load_u64(before_.data() + 16));
      EXPECT_TRUE(std::all_of(live.begin() + 32, live.begin() + 64, [](uint8_t b) { return b == 0; }));
    }
    auto v = AuditLog::verify_chain(work_dir_ / kLive, test_key());
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->chain_valid);
    EXPECT_EQ(v->entries_verified, 3u);
    ASSERT_TRUE((*log)->append(2, {}));
    EXPECT_EQ((*log)->last_sequence(), 4u);
  }

  TempDir root_;
  fs::path template_dir_, work_dir_;
  std::vector<uint8_t> before_;
};

TEST_F(AuditUpgradeCrash, UpgradeSurvivesAKillAtEveryStep) {
  for (FaultAction action : {FaultAction::KillBefore, FaultAction::KillAfter}) {
    for (uint64_t n = 1;; ++n) {
      ASSERT_LT(n, 100u);
      copy_dir(template_dir_, work_dir_);
      const Outcome outcome = run_in_child(action, n, [&](auto arm) {
        auto log = AuditLog::load_generations(work_dir_ / kLive, kFileId, test_key(), {}, false);
        if (!log) ::_exit(3);
        arm();
        auto r = (*log)->upgrade_to_v2();
        if (!r || !*r) ::_exit(4);
      });
      check_upgrade_state(std::string(action == FaultAction::KillBefore ? "killed before" : "killed after") +
                          " op " + std::to_string(n));
      if (HasFatalFailure()) return;
      if (outcome == Outcome::Completed) break;
    }
  }
}

TEST_F(AuditUpgradeCrash, UpgradeReportsInjectedFailures) {
  for (uint64_t repeat : {uint64_t{1}, uint64_t{1000}}) {
    for (uint64_t n = 1;; ++n) {
      ASSERT_LT(n, 100u);
      copy_dir(template_dir_, work_dir_);
      bool reached = false;
      {
        auto log = AuditLog::load_generations(work_dir_ / kLive, kFileId, test_key(), {}, false);
        ASSERT_TRUE(log);
        arm_file_fault(FaultAction::FailWithEio, n, repeat);
        auto r = (*log)->upgrade_to_v2();
        reached = file_fault_reached();
        disarm_file_fault();
        if (reached) {
          EXPECT_FALSE(r) << n;
        } else {
          EXPECT_TRUE(r && *r);
          EXPECT_EQ((*log)->version(), 2u);
        }
      }
      check_upgrade_state("EIO at op " + std::to_string(n) + " repeat " + std::to_string(repeat));
      if (HasFatalFailure() || !reached) break;
    }
  }
}

}  // namespace
}  // namespace dz::core::audit
