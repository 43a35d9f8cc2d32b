// The first commit after an open, killed right before each pwrite it makes
// (the commit-in-progress mark, the page writes, the slot, the flip), over
// files of 1 to 30 earlier commits.
// The kill leaves the file on the last commit, and the slot it falls back
// to must stay whole: the killed commit may not have written over a page
// that either slot's tree or pending-free chain reaches.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>

#include "killed_commits.hpp"
#include "txn/integrity/issue.hpp"

namespace dz::txn::test {
namespace {

constexpr uint64_t kSeed = 41;

void expect_clean(TxnManager& mgr, const TableState& expected) {
  FileCheck check = check_file(mgr);
  ASSERT_TRUE(check.problems.empty()) << check.problems.front();
  EXPECT_TRUE(check.tables == expected);
  auto report = mgr.integrity_check();
  ASSERT_TRUE(report.has_value()) << report.error().display();
  ASSERT_TRUE(report->findings.empty()) << report->findings.front().display();
}

// The pwrites of the first commit after opening a copy of `base`.
int first_commit_pwrites(const TempDir& dir, const std::string& base, SyncMode mode, int next) {
  const std::string path = dir.file("count.db");
  std::filesystem::copy_file(base, path, std::filesystem::copy_options::overwrite_existing);
  auto mgr = open_file(path, mode, false);
  EXPECT_TRUE(mgr.has_value());
  if (!mgr) return 0;
  WriteTxn w = std::move(**(*mgr)->begin_write());
  apply_commit(w, kSeed, next);
  count_pwrites();
  auto r = std::move(w).commit();
  disarm_pwrite_hook();
  EXPECT_TRUE(r.has_value());
  return pwrites_seen();
}

void kill_first_commits(SyncMode mode) {
  TempDir dir;
  ModelStates states(kSeed);
  const std::vector<int> commit_counts = {1, 2, 3, 5, 8, 13, 21, 30};
  // One file, copied after each sampled number of commits.
  {
    auto mgr = open_file(dir.file("grow.db"), mode, true);
    ASSERT_TRUE(mgr.has_value()) << mgr.error().display();
    for (int k = 1; k <= commit_counts.back(); ++k) {
      WriteTxn w = std::move(**(*mgr)->begin_write());
      apply_commit(w, kSeed, k);
      ASSERT_TRUE(std::move(w).commit().has_value());
      if (std::find(commit_counts.begin(), commit_counts.end(), k) != commit_counts.end()) {
        std::filesystem::copy_file(dir.file("grow.db"), dir.file("base" + std::to_string(k) + ".db"));
      }
    }
  }
  for (int n : commit_counts) {
    const std::string base = dir.file("base" + std::to_string(n) + ".db");
    const int pwrites = first_commit_pwrites(dir, base, mode, n + 1);
    // The mark, at least one page write, the slot and the flip.
    ASSERT_GE(pwrites, 4);
    for (int at = 0; at < pwrites; ++at) {
      SCOPED_TRACE("after " + std::to_string(n) + " commits, killed before pwrite " + std::to_string(at) +
                   " of " + std::to_string(pwrites));
      const std::string path = dir.file("killed.db");
      std::filesystem::copy_file(base, path, std::filesystem::copy_options::overwrite_existing);
      const int status = run_in_child([&] {
        auto mgr = open_file(path, mode, false);
        ASSERT_TRUE(mgr.has_value());
        WriteTxn w = std::move(**(*mgr)->begin_write());
        apply_commit(w, kSeed, n + 1);
        kill_before_pwrite(at);
        (void)std::move(w).commit();
      });
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
      const std::string fallback = dir.file("fallback.db");
      std::filesystem::copy_file(path, fallback, std::filesystem::copy_options::overwrite_existing);
      {
        auto mgr = open_file(path, mode, false);
        ASSERT_TRUE(mgr.has_value()) << mgr.error().display();
        expect_clean(**mgr, states.at(n));
      }
      // The active slot damaged as well: the other slot holds the commit
      // before, or, killed before the flip, the killed commit itself.
      damage_active_slot(fallback);
      auto mgr = open_file(fallback, mode, false);
      ASSERT_TRUE(mgr.has_value()) << mgr.error().display();
      const int older = at == pwrites - 1 ? n + 1 : n - 1;
      const FileCheck opened = check_file(**mgr);
      ASSERT_TRUE(opened.problems.empty()) << opened.problems.front();
      ASSERT_TRUE(opened.tables == states.at(older)) << "counter " << counter_of(opened.tables);
      WriteTxn w = std::move(**(*mgr)->begin_write());
      apply_commit(w, kSeed, older + 1);
      auto r = std::move(w).commit();
      ASSERT_TRUE(r.has_value()) << r.error().display();
      expect_clean(**mgr, states.at(older + 1));
    }
  }
}

TEST(FirstCommitKill, FullMode) { kill_first_commits(SyncMode::Full); }

TEST(FirstCommitKill, NormalMode) { kill_first_commits(SyncMode::Normal); }

}  // namespace
}  // namespace dz::txn::test
