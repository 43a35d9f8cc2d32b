// Crashes at every I/O call of sampled commits: the image a power loss
// could leave must reopen on a committed state whose pages all verify.
#include <gtest/gtest.h>

#include <cstring>

#include "base/chacha.hpp"
#include "fixture.hpp"
#include "txn/integrity/issue.hpp"

namespace dz::txn::test {
namespace {

using State = std::map<std::string, Rows>;

// Commit k's changes, applied to the transaction and to the model.
// With `shrinking`, commit 2 rewrites every row and later commits touch a
// few, so many freed pages become reusable and are not reused at once.
void workload(WriteTxn& w, int k, State& model, bool shrinking) {
  if (k == 1) {
    for (const char* t : {"a", "b"}) {
      ASSERT_TRUE(w.create_table(t).has_value());
      model[t];
    }
  }
  ChaCha12Rng rng = ChaCha12Rng::from_u64(1000 + k);
  int rows = k == 1 ? 400 : 60 + static_cast<int>(rng.next_below(120));
  if (shrinking) rows = k == 1 ? 400 : k == 2 ? 0 : 10;
  if (shrinking && k == 2) {
    for (uint64_t key = 0; key < 500; ++key) {
      for (const char* t : {"a", "b"}) {
        std::vector<uint8_t> v = pattern(60, key + 7);
        ASSERT_TRUE(w.table_insert(t, be64(key), v).has_value());
        model[t][be64(key)] = v;
      }
    }
  }
  for (int i = 0; i < rows; ++i) {
    std::string t = rng.next_below(2) == 0 ? "a" : "b";
    uint64_t key = rng.next_below(500);
    size_t len = rng.next_below(10) == 0 ? 2000 + rng.next_below(9000) : 20 + rng.next_below(80);
    std::vector<uint8_t> v = pattern(len, key * 131 + k);
    ASSERT_TRUE(w.table_insert(t, be64(key), v).has_value());
    model[t][be64(key)] = v;
  }
}

struct Replay {
  Db db;
  std::vector<State> states;  // states[k] = after commit k
};

// Commits 1..upto-1 fully, then commit `upto` with a crash after `crash_at`
// calls (none when negative). With `reopen_each`, every commit is the first
// of a freshly opened manager.
Replay replay(SyncMode mode, bool secure, int upto, int64_t crash_at, bool reopen_each) {
  Replay run{Db::create(mode), {State{}}};
  run.db.mgr->set_secure_delete(secure);
  for (int k = 1; k <= upto; ++k) {
    State next = run.states.back();
    if (reopen_each && k > 1) {
      run.db.reopen(mode);
      run.db.mgr->set_secure_delete(secure);
    }
    if (k == upto && crash_at >= 0) run.db.io->crash_after(static_cast<uint64_t>(crash_at));
    WriteTxn w = run.db.write();
    workload(w, k, next, secure);
    auto r = std::move(w).commit();
    if (k < upto || crash_at < 0) {
      EXPECT_TRUE(r.has_value()) << r.error().display();
    }
    run.states.push_back(std::move(next));
  }
  return run;
}

std::vector<uint8_t> with_writes(std::vector<uint8_t> base, const std::vector<ImageIo::Write>& writes) {
  for (const auto& w : writes) {
    if (base.size() < w.offset + w.bytes.size()) base.resize(w.offset + w.bytes.size());
    std::memcpy(base.data() + w.offset, w.bytes.data(), w.bytes.size());
  }
  return base;
}

// The three images a crash can leave.
std::vector<std::pair<std::string, std::vector<uint8_t>>> crash_images(const ImageIo& io, uint64_t seed) {
  std::vector<ImageIo::Write> pending = io.unsynced();
  std::vector<ImageIo::Write> frames, subset;
  ChaCha12Rng rng = ChaCha12Rng::from_u64(seed);
  for (const auto& w : pending) {
    if (!w.header) frames.push_back(w);
    if (rng.next_below(2) == 0) subset.push_back(w);
  }
  std::vector<uint8_t> durable = io.durable();
  return {{"all unsynced writes lost", durable},
          {"frames kept, header writes lost", with_writes(durable, frames)},
          {"random subset kept", with_writes(durable, subset)}};
}

void crash_sweep(SyncMode mode, bool secure, int commit, bool reopen_each = false) {
  Replay full = replay(mode, secure, commit, -1, reopen_each);
  const size_t calls = full.db.io->calls().size();
  ASSERT_GT(calls, 0u);
  // Calls of the sampled commit alone: rerun to the commit before (a
  // reopened manager counts from its open).
  size_t before = reopen_each ? 0 : replay(mode, secure, commit - 1, -1, false).db.io->calls().size();
  const size_t commit_calls = calls - before;
  for (size_t c = 0; c <= commit_calls; ++c) {
    Replay run = replay(mode, secure, commit, static_cast<int64_t>(c), reopen_each);
    for (auto& [what, image] : crash_images(*run.db.io, c * 7919 + commit)) {
      SCOPED_TRACE("commit " + std::to_string(commit) + ", crash after call " + std::to_string(c) +
                   ": " + what);
      auto db = Db::open(image, mode);
      ASSERT_TRUE(db.has_value()) << db.error().display();
      FileCheck check = check_file(*db->mgr);
      ASSERT_TRUE(check.problems.empty()) << check.problems.front();
      bool known = check.tables == run.states[commit] || check.tables == run.states[commit - 1] ||
                   (mode == SyncMode::Normal && commit >= 2 && check.tables == run.states[commit - 2]);
      EXPECT_TRUE(known);
      // The reopened file takes further commits.
      WriteTxn w = db->write();
      ASSERT_TRUE(w.create_table("after_crash").has_value());
      ASSERT_TRUE(std::move(w).commit().has_value());
      // That commit replaced the fallback slot (which a crash may leave
      // naming torn frames); now both slots must check clean.
      auto report = db->mgr->integrity_check();
      ASSERT_TRUE(report.has_value()) << report.error().display();
      ASSERT_TRUE(report->findings.empty()) << report->findings.front().display();
    }
  }
}

TEST(Crash, FullMode) {
  for (int commit : {2, 4}) crash_sweep(SyncMode::Full, false, commit);
}

TEST(Crash, NormalMode) {
  for (int commit : {2, 4}) crash_sweep(SyncMode::Normal, false, commit);
}

TEST(Crash, NormalModeWithSecureDelete) {
  // Secure delete overwrites reusable pages during these commits.
  Replay probe = replay(SyncMode::Normal, true, 5, -1, false);
  ASSERT_GT(probe.db.io->zero_frames(), 0u);
  for (int commit : {3, 4, 5}) crash_sweep(SyncMode::Normal, true, commit);
}

TEST(Crash, FirstCommitAfterOpenReusingPages) {
  // After a reopen the first commit writes over pages earlier commits freed.
  const uint32_t base_hwm = replay(SyncMode::Full, false, 2, -1, true).db.mgr->commit_record().high_water_mark;
  Replay probe = replay(SyncMode::Full, false, 3, -1, true);
  uint64_t lowest = UINT64_MAX;
  for (const auto& c : probe.db.io->calls()) {
    bool frames = c.op == ImageIo::Op::WritePageRefs || c.op == ImageIo::Op::WritePages;
    if (frames || (c.op == ImageIo::Op::WriteAt && c.count == storage::kFrameSize)) lowest = std::min(lowest, c.offset);
  }
  ASSERT_LT(lowest, storage::frame_offset(base_hwm));
  for (int commit : {2, 3}) {
    crash_sweep(SyncMode::Full, false, commit, true);
    crash_sweep(SyncMode::Normal, true, commit, true);
  }
}

}  // namespace
}  // namespace dz::txn::test
