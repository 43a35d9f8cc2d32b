// The data-parallel pool: a fixed number of threads that run one indexed job
// at a time. Results go to per-index slots and callers combine them in index
// order, so every output is the same for 1 and N threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"

namespace dz {

class ThreadPool {
 public:
  // `threads` participants in every job: the calling thread plus threads-1
  // workers. 0 means one per processor the calling thread may run on.
  explicit ThreadPool(size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  size_t thread_count() const { return workers_.size() + 1; }

  // Calls body(i) for every i in [0, n) that is not skipped, then returns.
  // Before each index, `skip(i)` is asked; a true answer skips that index.
  // Safe to call from inside a job (the nested call runs on the calling thread)
  // and from several threads (jobs then run one after another).
  void run(size_t n, const std::function<void(size_t)>& body, const std::function<bool(size_t)>& skip);

  // `run` without skips for a caller that must not wait behind another
  // caller's job (a commit behind a long build): while the pool is taken,
  // the calling thread runs every index itself. Workers do not watch for
  // another job after this one; they sleep at once. At most `helpers`
  // sleeping workers are woken for it (workers still watching after an
  // earlier job may join as well): waking one costs the caller about as
  // much as a few microseconds of work, so a job of little work asks for
  // few.
  void run_if_free(size_t n, const std::function<void(size_t)>& body, size_t helpers = SIZE_MAX);

  // `run_if_free` for a job whose indices the caller may run a second time
  // rather than wait for: once no index is left to start, an index still
  // running on a worker well past the time such a run takes is run again by
  // the caller, and whichever of the two runs finishes first counts. A
  // worker taken off its processor mid-index (a loaded machine) then costs
  // the caller one index's time, not the milliseconds until it runs again.
  // body(i, copy): copy 0 is the first run of index i, copy 1 the caller's
  // second; each writes only to outputs of its own copy, and the two
  // compute the same bits. The pool holds `body` until the last run of the
  // job has left it, so copy 0 reads and writes only memory `body` owns
  // (captured by value); copy 1 always runs on the calling thread before
  // this returns. Returns, per index, the copy whose outputs count.
  // `another_follows`: the caller hands the pool its next job at once, so
  // workers watch for it before they sleep.
  std::vector<uint8_t> run_taking_over(size_t n, std::function<void(size_t, unsigned)> body,
                                       bool another_follows = false);

  // For the calling thread and the scope's life: what owns the memory its
  // jobs read besides what their bodies hold (an index searched). A
  // `run_taking_over` body that reads such memory captures `kept_alive()`,
  // since a late run may still read it after the caller has returned; a
  // road without one (null) takes `run_if_free` instead.
  class KeepAlive {
   public:
    explicit KeepAlive(std::shared_ptr<const void> owner);
    ~KeepAlive();
    KeepAlive(const KeepAlive&) = delete;
    KeepAlive& operator=(const KeepAlive&) = delete;

   private:
    std::shared_ptr<const void> outer_;
  };
  static const std::shared_ptr<const void>& kept_alive();

  // Called by a worker before it runs copy 0 of an index of a
  // `run_taking_over` job (null: none), so that a test can hold it back.
  static void hold_back_workers_for_testing(void (*hook)(size_t index));

  // Held by a caller about to run many short jobs with serial steps between
  // them (a graph build's batches): while one is alive, workers watch longer
  // for the next job before they sleep, since waking them again costs more
  // than such a step. Outside, an occasional job leaves them spinning only
  // briefly.
  class Rounds {
   public:
    explicit Rounds(ThreadPool& pool) : pool_(pool) { pool_.rounds_.fetch_add(1); }
    ~Rounds() { pool_.rounds_.fetch_sub(1); }
    Rounds(const Rounds&) = delete;
    Rounds& operator=(const Rounds&) = delete;

   private:
    ThreadPool& pool_;
  };

  // Whether the calling thread is running an index of some job.
  static bool inside_job();

  // Jobs this process's pools handed to their workers (waking any that
  // sleep); tests bound the hand-overs of small reads by it.
  static uint64_t jobs_shared();

  // The process-wide pool, built on first use and rebuilt in a forked child.
  static ThreadPool& global();

 private:
  struct Job;
  struct SharedJob;
  void worker_loop();
  void work_on(Job& job);
  // The indices of `job` not yet started, each run once on this thread.
  static void work_on_shared(SharedJob& job, bool on_worker);
  // The caller's part once none is left to start: runs again each index
  // that stays late, until every index has a finished run.
  static void take_over_late(SharedJob& job);
  // Runs `job` with the workers, in chunks sized for them, waking at most
  // `helpers` sleeping ones; run_mutex_ held.
  void share(Job& job, size_t helpers = SIZE_MAX);
  // Hands `job` to the workers, waking at most `helpers` sleeping ones
  // (run_mutex_ held); `withdraw` takes it back.
  void publish(Job& job, size_t helpers = SIZE_MAX);
  void withdraw();

  std::vector<std::thread> workers_;
  std::mutex run_mutex_;  // one job at a time
  // A caller waiting for the last worker to leave its job.
  std::mutex mutex_;
  std::condition_variable done_;
  // The job workers may enter, published before a new generation. Sleeping
  // workers wait on the generation word itself: the kernel compares it as
  // it puts a worker to sleep, so none misses a new one, and the caller's
  // wake-up never blocks. (A condition variable's broadcast may wait for a
  // worker woken by the previous one to get a processor first: on a loaded
  // machine, milliseconds of a caller's time.)
  std::atomic<Job*> job_{nullptr};
  std::atomic<uint32_t> generation_{0};
  std::atomic<size_t> busy_{0};  // workers inside (or about to look for) a job
  std::atomic<unsigned> rounds_{0};  // live `Rounds` scopes
  std::atomic<bool> stopping_{false};
};

// Runs body(i) -> Result<void, E> for i in [0, n). Indices above the lowest
// failing one are skipped; the error of the lowest failing index is returned,
// so the outcome does not depend on scheduling. A set cancel flag stops the
// remaining indices and yields `cancelled`.
template <class E, class F>
Result<void, E> parallel_for(size_t n, F&& body, const CancelFlag* cancel, E cancelled,
                             ThreadPool& pool = ThreadPool::global()) {
  std::atomic<size_t> lowest_failed{SIZE_MAX};
  std::atomic<bool> was_cancelled{false};
  std::vector<std::optional<E>> errors;
  std::mutex errors_mutex;
  std::optional<std::pair<size_t, E>> first_error;
  pool.run(
      n,
      [&](size_t i) {
        auto r = body(i);
        if (r) return;
        std::lock_guard lock(errors_mutex);
        if (!first_error || i < first_error->first) first_error.emplace(i, std::move(r).error());
        size_t cur = lowest_failed.load();
        while (i < cur && !lowest_failed.compare_exchange_weak(cur, i)) {
        }
      },
      [&](size_t i) {
        if (i > lowest_failed.load(std::memory_order_relaxed)) return true;
        if (cancel != nullptr && cancel->is_cancelled()) {
          was_cancelled.store(true, std::memory_order_relaxed);
          return true;
        }
        return false;
      });
  if (first_error) return fail(std::move(first_error->second));
  if (was_cancelled.load()) return fail(std::move(cancelled));
  return {};
}

// Like parallel_for, collecting body(i) -> Result<T, E> into slot i.
template <class T, class E, class F>
Result<std::vector<T>, E> parallel_map(size_t n, F&& body, const CancelFlag* cancel, E cancelled,
                                       ThreadPool& pool = ThreadPool::global()) {
  std::vector<std::optional<T>> slots(n);
  auto r = parallel_for<E>(
      n,
      [&](size_t i) -> Result<void, E> {
        auto v = body(i);
        if (!v) return fail(std::move(v).error());
        slots[i].emplace(std::move(v).value());
        return {};
      },
      cancel, std::move(cancelled), pool);
  if (!r) return fail(std::move(r).error());
  std::vector<T> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

}  // namespace dz
