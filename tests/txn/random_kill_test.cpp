// A child opens a file, commits in a loop and is killed after a random
// delay from the end of its open: short delays land in its first commit
// after the open, longer ones deep in a run of commits. After each kill
// the file must open on an exact committed state with a clean integrity
// check, and with its active slot damaged the other slot must open on an
// exact state too and take a commit. The next child goes on from where the
// last one stopped.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/chacha.hpp"
#include "killed_commits.hpp"
#include "txn/integrity/issue.hpp"

namespace dz::txn::test {
namespace {

constexpr int kCommitsPerChild = 40;
// Commits before the first child, so that its first commit has freed pages
// to reuse.
constexpr int kFirstCommits = 6;

struct KillCase {
  const char* name;
  SyncMode mode;
  uint64_t seed;
  uint32_t min_delay_us;
  uint32_t max_delay_us;
  int rounds;
};

// The state the file opens on: exact for its counter, checks clean.
int expect_exact(TxnManager& mgr, ModelStates& states) {
  FileCheck check = check_file(mgr);
  EXPECT_TRUE(check.problems.empty()) << check.problems.front();
  const int counter = counter_of(check.tables);
  EXPECT_GE(counter, 0);
  EXPECT_TRUE(counter >= 0 && check.tables == states.at(counter)) << "counter " << counter;
  auto report = mgr.integrity_check();
  EXPECT_TRUE(report.has_value()) << report.error().display();
  if (report) {
    EXPECT_TRUE(report->findings.empty()) << report->findings.front().display();
  }
  return counter;
}

void commit_next(TxnManager& mgr, uint64_t seed, int k) {
  auto w = mgr.begin_write();
  ASSERT_TRUE(w.has_value()) << w.error().display();
  apply_commit(**w, seed, k);
  auto r = std::move(**w).commit();
  ASSERT_TRUE(r.has_value()) << r.error().display();
}

void random_kills(const KillCase& c) {
  SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(c.seed));
  TempDir dir;
  ModelStates states(c.seed);
  const std::string path = dir.file("db");
  int counter = kFirstCommits;
  {
    auto mgr = open_file(path, c.mode, true);
    ASSERT_TRUE(mgr.has_value()) << mgr.error().display();
    for (int k = 1; k <= kFirstCommits; ++k) commit_next(**mgr, c.seed, k);
  }
  ChaCha12Rng rng = ChaCha12Rng::from_u64(c.seed);
  for (int round = 0; round < c.rounds; ++round) {
    const uint32_t delay = c.min_delay_us + rng.next_below(c.max_delay_us - c.min_delay_us + 1);
    SCOPED_TRACE("round " + std::to_string(round) + ", killed after " + std::to_string(delay) + " us");
    int opened_pipe[2];
    ASSERT_EQ(::pipe(opened_pipe), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(opened_pipe[0]);
      auto mgr = open_file(path, c.mode, false);
      if (!mgr) ::_exit(2);
      const char opened = 1;
      if (::write(opened_pipe[1], &opened, 1) != 1) ::_exit(4);
      for (int k = counter + 1; k <= counter + kCommitsPerChild; ++k) {
        commit_next(**mgr, c.seed, k);
        if (::testing::Test::HasFailure()) ::_exit(3);
      }
      ::_exit(0);
    }
    ::close(opened_pipe[1]);
    char opened = 0;
    const bool child_opened = ::read(opened_pipe[0], &opened, 1) == 1;
    ::close(opened_pipe[0]);
    if (child_opened) ::usleep(delay);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "status " << status;
    const std::string fallback = dir.file("fallback");
    std::filesystem::copy_file(path, fallback, std::filesystem::copy_options::overwrite_existing);
    {
      auto mgr = open_file(path, c.mode, false);
      ASSERT_TRUE(mgr.has_value()) << mgr.error().display();
      const int reached = expect_exact(**mgr, states);
      ASSERT_FALSE(::testing::Test::HasFailure());
      ASSERT_GE(reached, counter);
      counter = reached;
    }
    // The other slot holds the commit before, the same commit, or one the
    // kill stopped between its slot and its flip.
    damage_active_slot(fallback);
    auto mgr = open_file(fallback, c.mode, false);
    ASSERT_TRUE(mgr.has_value()) << mgr.error().display();
    FileCheck served = check_file(**mgr);
    ASSERT_TRUE(served.problems.empty()) << served.problems.front();
    const int older = counter_of(served.tables);
    ASSERT_TRUE(older >= counter - 1 && older <= counter + 1) << "counter " << older << " after " << counter;
    ASSERT_TRUE(served.tables == states.at(older));
    commit_next(**mgr, c.seed, older + 1);
    ASSERT_EQ(expect_exact(**mgr, states), older + 1);
  }
}

TEST(RandomKill, ShortAndLongDelaysInBothSyncModes) {
  const KillCase cases[] = {
      {"full, short delays", SyncMode::Full, 1, 0, 5000, 10},
      {"full, short delays", SyncMode::Full, 2, 0, 5000, 10},
      {"full, short delays", SyncMode::Full, 3, 0, 5000, 10},
      {"normal, short delays", SyncMode::Normal, 4, 0, 5000, 10},
      {"normal, short delays", SyncMode::Normal, 5, 0, 5000, 10},
      {"normal, short delays", SyncMode::Normal, 6, 0, 5000, 10},
      {"full, long delays", SyncMode::Full, 7, 5000, 40000, 6},
      {"normal, long delays", SyncMode::Normal, 8, 5000, 40000, 6},
  };
  for (const KillCase& c : cases) random_kills(c);
}

}  // namespace
}  // namespace dz::txn::test
