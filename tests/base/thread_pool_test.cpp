#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_pool.hpp"
#include "held_workers.hpp"

namespace dz {
namespace {

enum class TestError { Cancelled, Bad };

// A floating-point reduction is order-sensitive: combining the per-index
// partial sums in index order must give the same bits for any thread count.
double reduce_with(size_t threads) {
  ThreadPool pool(threads);
  const size_t n = 1000000, per = 1000;
  auto parts = parallel_map<double, TestError>(
      n / per,
      [&](size_t block) -> Result<double, TestError> {
        double s = 0;
        for (size_t i = block * per; i < (block + 1) * per; ++i) s += std::sin(static_cast<double>(i)) * 1e-3;
        return s;
      },
      nullptr, TestError::Cancelled, pool);
  EXPECT_TRUE(parts.has_value());
  double total = 0;
  for (double p : *parts) total += p;
  return total;
}

// A pool sized by default takes one thread per processor the calling
// thread may run on, not one per processor of the machine: pinned to one
// or two of them, it starts that many.
TEST(ThreadPool, DefaultSizeFollowsTheProcessorsAllowed) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &original)) allowed.push_back(cpu);
  EXPECT_EQ(ThreadPool(0).thread_count(), allowed.size());
  for (size_t want : {size_t{1}, size_t{2}}) {
    if (allowed.size() < want) continue;
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    for (size_t i = 0; i < want; ++i) CPU_SET(allowed[i], &pinned);
    ASSERT_EQ(sched_setaffinity(0, sizeof(pinned), &pinned), 0);
    const size_t threads = ThreadPool(0).thread_count();
    ASSERT_EQ(sched_setaffinity(0, sizeof(original), &original), 0);
    EXPECT_EQ(threads, want);
  }
}

TEST(ThreadPool, ReductionIsIdenticalForAnyThreadCount) {
  double one = reduce_with(1);
  EXPECT_EQ(one, reduce_with(2));
  EXPECT_EQ(one, reduce_with(8));
}

TEST(ThreadPool, LowestFailingIndexIsReported) {
  ThreadPool pool(4);
  for (int trial = 0; trial < 20; ++trial) {
    std::atomic<size_t> ran_after{0};
    auto r = parallel_for<std::string>(
        10000,
        [&](size_t i) -> Result<void, std::string> {
          if (i > 7000) ran_after.fetch_add(1);
          if (i == 5000 || i == 9000) return fail("bad " + std::to_string(i));
          return {};
        },
        nullptr, std::string("cancelled"), pool);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "bad 5000");
  }
}

TEST(ThreadPool, TrippedCancelFlagStopsRemainingJobs) {
  ThreadPool pool(4);
  auto flag = CancelFlag::make();
  std::atomic<size_t> ran{0};
  auto r = parallel_for<TestError>(
      1000000,
      [&](size_t i) -> Result<void, TestError> {
        ran.fetch_add(1);
        if (i == 100) flag.cancel();
        return {};
      },
      &flag, TestError::Cancelled, pool);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), TestError::Cancelled);
  EXPECT_LT(ran.load(), 1000000u);
  EXPECT_TRUE(flag.is_cancelled());  // a tripped flag stays tripped
}

TEST(ThreadPool, NestedAndConcurrentCallsComplete) {
  ThreadPool pool(4);
  std::atomic<size_t> count{0};
  auto outer = parallel_for<TestError>(
      16,
      [&](size_t) -> Result<void, TestError> {
        return parallel_for<TestError>(
            100,
            [&](size_t) -> Result<void, TestError> {
              count.fetch_add(1);
              return {};
            },
            nullptr, TestError::Cancelled, pool);
      },
      nullptr, TestError::Cancelled, pool);
  EXPECT_TRUE(outer.has_value());
  EXPECT_EQ(count.load(), 1600u);

  std::vector<std::thread> callers;
  std::atomic<size_t> total{0};
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&] {
      for (int k = 0; k < 50; ++k)
        (void)parallel_for<TestError>(
            64,
            [&](size_t) -> Result<void, TestError> {
              total.fetch_add(1);
              return {};
            },
            nullptr, TestError::Cancelled, pool);
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(total.load(), 4u * 50 * 64);
}

// Another thread's job holding `pool` (its run under way) for the
// object's life.
class PoolHeld {
 public:
  explicit PoolHeld(ThreadPool& pool)
      : holder_([this, &pool] {
          pool.run(
              4,
              [this](size_t) {
                holding_.fetch_add(1);
                while (!release_.load()) std::this_thread::yield();
              },
              [](size_t) { return false; });
        }) {
    while (holding_.load() == 0) std::this_thread::yield();
  }
  ~PoolHeld() {
    release_.store(true);
    holder_.join();
  }

 private:
  std::atomic<bool> release_{false};
  std::atomic<size_t> holding_{0};
  std::thread holder_;
};

TEST(ThreadPool, RunIfFreeRunsInlineWhileAnotherJobHoldsThePool) {
  ThreadPool pool(4);
  std::vector<int> ran(5, 0);
  std::vector<std::thread::id> by(5);
  {
    const PoolHeld held(pool);
    // Would wait forever if it queued behind the holder's job.
    pool.run_if_free(5, [&](size_t i) {
      ++ran[i];
      by[i] = std::this_thread::get_id();
    });
  }
  for (size_t i = 0; i < ran.size(); ++i) {
    EXPECT_EQ(ran[i], 1) << i;
    EXPECT_EQ(by[i], std::this_thread::get_id()) << i;
  }
}

// Many short jobs back to back from several callers, both entry points:
// every index runs exactly once and no worker touches a job after its call
// returned (a late worker would bump a counter checked below or, under the
// sanitizers, touch a dead stack frame).
TEST(ThreadPool, ShortJobsBackToBackRunEachIndexOnce) {
  ThreadPool pool(8);
  std::atomic<size_t> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&, t] {
      // One caller keeps the workers on the longer watch between its jobs.
      std::optional<ThreadPool::Rounds> rounds;
      if (t == 0) rounds.emplace(pool);
      for (int k = 0; k < 3000; ++k) {
        const size_t n = 2 + (k + t) % 5;
        std::array<std::atomic<int>, 6> ran{};
        auto body = [&](size_t i) { ran[i].fetch_add(1); };
        if (k % 2 == 0) pool.run_if_free(n, body);
        else pool.run(n, body, [](size_t) { return false; });
        for (size_t i = 0; i < ran.size(); ++i)
          if (ran[i].load() != (i < n ? 1 : 0)) wrong.fetch_add(1);
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0u);
}

// Every job after the workers went to sleep wakes all of them: each index
// holds its thread until every participant of the pool is inside the job
// at once, which a worker that missed the new job never is. The deadline
// only turns a missed wake-up into a failure instead of a hang.
TEST(ThreadPool, SleepingWorkersWakeForEveryJob) {
  constexpr size_t kThreads = 4;
  ThreadPool pool(kThreads);
  size_t incomplete = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int k = 0; k < 100; ++k) {
    // Longer than a worker watches for the next job: asleep by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::atomic<size_t> inside{0};
    std::atomic<bool> all_met{true};
    auto body = [&](size_t) {
      inside.fetch_add(1);
      while (inside.load() < kThreads) {
        if (std::chrono::steady_clock::now() > deadline) {
          all_met.store(false);
          return;
        }
        std::this_thread::yield();
      }
    };
    if (k % 2 == 0) pool.run_if_free(kThreads, body);
    else pool.run(kThreads, body, [](size_t) { return false; });
    if (!all_met.load()) ++incomplete;
  }
  EXPECT_EQ(incomplete, 0u);
}

// A job that asks for few helpers wakes no more of the sleeping workers
// than that, still runs every index once, and the workers it left asleep
// wake for the next job that asks for all of them (each index of that job
// holds its thread until every participant is inside at once; the deadline
// only turns a missed wake-up into a failure instead of a hang).
TEST(ThreadPool, JobsWakeTheHelpersTheyAskFor) {
  constexpr size_t kThreads = 6;
  ThreadPool pool(kThreads);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  size_t wrong_counts = 0, too_many = 0, unmet = 0;
  for (int k = 0; k < 40; ++k) {
    for (const size_t helpers : {size_t{0}, size_t{1}, size_t{3}}) {
      // Longer than a worker watches for the next job: asleep by now.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      constexpr size_t n = 64;
      std::array<std::atomic<int>, n> ran{};
      std::mutex mu;
      std::vector<std::thread::id> seen;
      pool.run_if_free(n, [&](size_t i) {
        ran[i].fetch_add(1);
        std::lock_guard lock(mu);
        if (std::find(seen.begin(), seen.end(), std::this_thread::get_id()) == seen.end())
          seen.push_back(std::this_thread::get_id());
      }, helpers);
      for (auto& r : ran) wrong_counts += r.load() != 1;
      too_many += seen.size() > helpers + 1;
      std::atomic<size_t> inside{0};
      std::atomic<bool> met{true};
      pool.run_if_free(kThreads, [&](size_t) {
        inside.fetch_add(1);
        while (inside.load() < kThreads) {
          if (std::chrono::steady_clock::now() > deadline) {
            met.store(false);
            return;
          }
          std::this_thread::yield();
        }
      });
      unmet += !met.load();
    }
  }
  EXPECT_EQ(wrong_counts, 0u);
  EXPECT_EQ(too_many, 0u);
  EXPECT_EQ(unmet, 0u);
}

using namespace held_workers;

// A job whose workers are all held back returns with every index answered
// by the caller's second run, the same bits the first run gives, while the
// held runs still wait; released, they finish into the job's own memory
// (under the sanitizers, a late run touching freed memory fails).
TEST(ThreadPool, TakeOverAnswersHeldBackIndicesWithoutWaiting) {
  ThreadPool pool(4);
  auto value = [](size_t i) {
    double s = 0;
    for (size_t j = 0; j < 20000; ++j) s += std::sin(static_cast<double>(i * 20000 + j)) * 1e-3;
    return s;
  };
  struct Outputs {
    std::vector<double> by_copy[2];
    std::atomic<size_t> first_runs{0};
  };
  const size_t n = 24;
  g_release.store(false);
  g_held.store(0);
  ThreadPool::hold_back_workers_for_testing(hold_until_released);
  size_t taken_over = 0;
  std::vector<std::shared_ptr<Outputs>> jobs;
  for (int k = 0; k < 20 && taken_over == 0 && !g_release_timed_out.load(); ++k) {
    auto out = std::make_shared<Outputs>();
    out->by_copy[0].assign(n, 0);
    out->by_copy[1].assign(n, 0);
    const std::vector<uint8_t> copies = pool.run_taking_over(n, [out, value](size_t i, unsigned copy) {
      out->by_copy[copy][i] = value(i);
      if (copy == 0) out->first_runs.fetch_add(1);
    });
    ASSERT_EQ(copies.size(), n);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(out->by_copy[copies[i]][i], value(i)) << i;
      taken_over += copies[i];
    }
    jobs.push_back(out);
  }
  const size_t held = g_held.load();
  EXPECT_GT(taken_over, 0u);
  EXPECT_GE(taken_over, held);  // a held run finishes only once released
  g_release.store(true);
  ThreadPool::hold_back_workers_for_testing(nullptr);
  // Every first run, held or not, ends (into its job's outputs).
  for (const auto& out : jobs) {
    while (out->first_runs.load() < n) std::this_thread::yield();
  }
  EXPECT_FALSE(g_release_timed_out.load());
}

// Without workers, inside a job, or while another job holds the pool, every
// index runs once, its first run, on the calling thread.
TEST(ThreadPool, TakeOverRunsInlineWhenThePoolCannotShare) {
  auto check = [](ThreadPool& pool) {
    std::vector<int> ran(6, 0);
    std::vector<std::thread::id> by(6);
    const std::vector<uint8_t> copies = pool.run_taking_over(6, [&](size_t i, unsigned copy) {
      ran[i] += copy == 0 ? 1 : 100;
      by[i] = std::this_thread::get_id();
    });
    for (size_t i = 0; i < ran.size(); ++i) {
      EXPECT_EQ(ran[i], 1) << i;
      EXPECT_EQ(copies[i], 0) << i;
      EXPECT_EQ(by[i], std::this_thread::get_id()) << i;
    }
  };
  ThreadPool single(1);
  check(single);
  ThreadPool pool(4);
  pool.run(
      2, [&](size_t i) { if (i == 0) check(pool); }, [](size_t) { return false; });
  const PoolHeld held(pool);
  check(pool);
}

// Many short jobs of both roads back to back from several callers: each
// index is answered once, by the copy reported, and no run touches memory
// its job does not own after the call returned.
TEST(ThreadPool, TakeOverJobsBackToBackAnswerEachIndexOnce) {
  ThreadPool pool(8);
  std::atomic<size_t> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&, t] {
      for (int k = 0; k < 2000; ++k) {
        const size_t n = 2 + (k + t) % 7;
        auto done = std::make_shared<std::array<std::array<std::atomic<int>, 2>, 8>>();
        if (k % 3 == 0) {
          pool.run_if_free(n, [&](size_t i) { (*done)[i][0].fetch_add(1); });
          for (size_t i = 0; i < n; ++i)
            if ((*done)[i][0].load() != 1) wrong.fetch_add(1);
          continue;
        }
        const std::vector<uint8_t> copies =
            pool.run_taking_over(n, [done](size_t i, unsigned copy) { (*done)[i][copy].fetch_add(1); });
        for (size_t i = 0; i < n; ++i) {
          if ((*done)[i][copies[i]].load() != 1 || (*done)[i][1].load() > 1) wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0u);
}

TEST(ThreadPool, GlobalPoolWorksInForkedChild) {
  ThreadPool& parent = ThreadPool::global();
  (void)parallel_for<TestError>(
      100, [](size_t) -> Result<void, TestError> { return {}; }, nullptr, TestError::Cancelled, parent);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::atomic<size_t> count{0};
    auto r = parallel_for<TestError>(
        10000,
        [&](size_t) -> Result<void, TestError> {
          count.fetch_add(1);
          return {};
        },
        nullptr, TestError::Cancelled);
    _exit(r.has_value() && count.load() == 10000 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace dz
