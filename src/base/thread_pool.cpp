#include "base/thread_pool.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>

namespace dz {

namespace {
thread_local bool tl_inside_job = false;
thread_local std::shared_ptr<const void> tl_kept_alive;
std::atomic<void (*)(size_t)> g_hold_back{nullptr};
std::atomic<uint64_t> g_jobs_shared{0};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// An index of a `run_taking_over` job still running is taken over once it
// has run this many times as long as the shortest finished run, plus
// kLateSlackNs: a worker that merely started a little after the others
// finishes well within that, one taken off its processor does not.
constexpr int64_t kLateFactor = 2;
constexpr int64_t kLateSlackNs = 20'000;
// Before any run has finished there is no measure: an index still running
// this long after the caller ran out of indices is taken over.
constexpr int64_t kLateUnmeasuredNs = 500'000;

// How long a thread that runs out of work keeps watching for more before it
// sleeps. Jobs often follow one another within this (a graph build's batches
// do), and waking a sleeping thread costs more than that: on a virtual
// machine its halted CPU must be scheduled again first.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(100);
// Inside `Rounds`: a graph build's serial step between two batches mostly
// takes 100-300 us.
constexpr auto kSpinBetweenRounds = std::chrono::microseconds(300);

// Whether `ready` turned true before `spin` ran out.
template <class Ready>
bool spin_until(Ready ready, std::chrono::microseconds spin = kSpinBeforeSleep) {
  const auto deadline = std::chrono::steady_clock::now() + spin;
  for (unsigned i = 1;; ++i) {
    if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (i % 64 == 0 && std::chrono::steady_clock::now() >= deadline) return false;
  }
}

// A worker's sleep on the generation word and the caller's wake-up of all
// of them, straight through the kernel's futex: std::atomic's wait first
// yields the processor a few times, and on a loaded machine each of those
// yields hands a worker's turn to another process and makes the next job
// wait for it again.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

// Sleeps unless `word` no longer holds `seen`: the kernel compares the two
// as it puts the thread to sleep, so a change made before is never missed.
// May return without a change (a signal): callers test again.
void sleep_while_equal(std::atomic<uint32_t>& word, uint32_t seen) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

// Wakes at most `count` of the threads asleep on `word`. One left asleep
// sleeps on past the new generation until a later wake-up; it then finds
// whatever job is published, or none.
void wake(std::atomic<uint32_t>& word, size_t count) {
  const int most = static_cast<int>(std::min<size_t>(count, INT_MAX));
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, most, nullptr, nullptr, 0);
}

void wake_all(std::atomic<uint32_t>& word) { wake(word, SIZE_MAX); }

// The processors the calling thread may run on. A process pinned to a few
// of the machine's processors (taskset, a container's cpuset) would
// otherwise start one thread per processor of the machine, and every job,
// which ends only when its last participant is done, would wait for
// threads that queue behind one another on the allowed ones.
size_t usable_processors() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) return std::max(1, CPU_COUNT(&allowed));
  return std::max(1u, std::thread::hardware_concurrency());
}
}  // namespace

struct ThreadPool::Job {
  // All indices in one chunk until `share` sizes chunks for the workers.
  Job(size_t count, const std::function<void(size_t)>& b, const std::function<bool(size_t)>& s, bool watch)
      : n(count), chunk(count), body(&b), skip(&s), watch_after(watch) {}

  size_t n;
  size_t chunk;
  const std::function<void(size_t)>* body;
  const std::function<bool(size_t)>* skip;
  // Whether workers watch for the next job after this one before they
  // sleep: worth it between the rounds of a long computation, not after an
  // occasional short job, where it would only burn the other processors.
  bool watch_after;
  std::atomic<size_t> next{0};
  // A `run_taking_over` job: workers take a reference and run it once they
  // have left this one, so its caller never waits for their runs.
  std::shared_ptr<SharedJob> shared;
};

// The state of a `run_taking_over` job, held by its caller and by every
// worker running one of its indices: the last to leave frees it (and the
// body with whatever it captured).
struct ThreadPool::SharedJob {
  // Each index moves from Unstarted (claimed or not) to Running, then to
  // RunningTwice if the caller takes it over, and ends DoneFirst or
  // DoneSecond: the copy whose run finished first.
  enum State : uint8_t { Unstarted, Running, RunningTwice, DoneFirst, DoneSecond };

  SharedJob(size_t count, std::function<void(size_t, unsigned)> b)
      : n(count), body(std::move(b)), states(count), started(count) {}

  size_t n;
  std::function<void(size_t, unsigned)> body;
  std::atomic<size_t> next{0};
  std::vector<std::atomic<uint8_t>> states;
  std::vector<std::atomic<int64_t>> started;  // when copy 0 began (steady ns), 0 before
  std::atomic<int64_t> shortest{INT64_MAX};   // the shortest finished copy-0 run, ns

  // Marks index i finished by the copy whose end state is `done`, unless
  // the other copy finished first. Publishes that copy's outputs.
  void finish(size_t i, State done) {
    uint8_t s = states[i].load(std::memory_order_acquire);
    while (s < DoneFirst && !states[i].compare_exchange_weak(s, done, std::memory_order_acq_rel)) {
    }
  }
};

ThreadPool::ThreadPool(size_t threads) {
  if (threads == 0) threads = usable_processors();
  workers_.reserve(threads - 1);
  for (size_t i = 0; i + 1 < threads; ++i) workers_.emplace_back([this] { worker_loop(); });
}

ThreadPool::~ThreadPool() {
  stopping_.store(true);
  generation_.fetch_add(1);
  wake_all(generation_);
  for (auto& t : workers_) t.join();
}

bool ThreadPool::inside_job() { return tl_inside_job; }

void ThreadPool::work_on(Job& job) {
  bool was_inside = tl_inside_job;
  tl_inside_job = true;
  for (;;) {
    size_t begin = job.next.fetch_add(job.chunk, std::memory_order_relaxed);
    if (begin >= job.n) break;
    size_t end = std::min(job.n, begin + job.chunk);
    for (size_t i = begin; i < end; ++i) {
      if ((*job.skip)(i)) continue;
      (*job.body)(i);
    }
  }
  tl_inside_job = was_inside;
}

void ThreadPool::work_on_shared(SharedJob& job, bool on_worker) {
  bool was_inside = tl_inside_job;
  tl_inside_job = true;
  for (;;) {
    const size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= job.n) break;
    const int64_t begin = now_ns();
    job.started[i].store(begin, std::memory_order_relaxed);
    uint8_t unstarted = SharedJob::Unstarted;
    // Already RunningTwice when the caller took it over before this run
    // began: it runs all the same, the first to finish counts.
    job.states[i].compare_exchange_strong(unstarted, SharedJob::Running, std::memory_order_relaxed);
    if (on_worker) {
      if (auto hook = g_hold_back.load(std::memory_order_relaxed)) hook(i);
    }
    job.body(i, 0);
    job.finish(i, SharedJob::DoneFirst);
    const int64_t took = now_ns() - begin;
    int64_t shortest = job.shortest.load(std::memory_order_relaxed);
    while (took < shortest && !job.shortest.compare_exchange_weak(shortest, took, std::memory_order_relaxed)) {
    }
  }
  tl_inside_job = was_inside;
}

void ThreadPool::take_over_late(SharedJob& job) {
  bool was_inside = tl_inside_job;
  tl_inside_job = true;
  const int64_t ran_out = now_ns();
  for (;;) {
    bool all_done = true;
    const int64_t shortest = job.shortest.load(std::memory_order_relaxed);
    const int64_t now = now_ns();
    for (size_t i = 0; i < job.n; ++i) {
      uint8_t s = job.states[i].load(std::memory_order_acquire);
      if (s >= SharedJob::DoneFirst) continue;
      all_done = false;
      // A claimed index whose run has not marked its start yet counts from
      // when the caller ran out of indices.
      const int64_t started = std::max(job.started[i].load(std::memory_order_relaxed), ran_out);
      const int64_t late_after = shortest == INT64_MAX ? kLateUnmeasuredNs : kLateFactor * shortest + kLateSlackNs;
      if (now - started < late_after) continue;
      // Only this thread takes indices over, so s is Unstarted or Running.
      if (!job.states[i].compare_exchange_strong(s, SharedJob::RunningTwice, std::memory_order_acquire)) continue;
      job.body(i, 1);
      job.finish(i, SharedJob::DoneSecond);
    }
    if (all_done) break;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  tl_inside_job = was_inside;
}

void ThreadPool::worker_loop() {
  uint32_t seen = 0;
  bool watch = true;
  for (;;) {
    const auto spin = rounds_.load(std::memory_order_relaxed) > 0 ? kSpinBetweenRounds : kSpinBeforeSleep;
    if (!watch || !spin_until([&] { return generation_.load(std::memory_order_acquire) != seen; }, spin)) {
      while (generation_.load(std::memory_order_acquire) == seen) sleep_while_equal(generation_, seen);
    }
    if (stopping_.load()) return;
    seen = generation_.load(std::memory_order_acquire);
    // Counted inside before looking for the job: a caller clears the job
    // before it waits for the count to reach zero, so either it sees this
    // thread counted or this thread sees no job (both sequentially
    // consistent). Entering takes no lock, so a short job is not held up
    // by every worker queueing on one mutex.
    busy_.fetch_add(1);
    std::shared_ptr<SharedJob> shared;
    if (Job* job = job_.load(); job != nullptr) {
      if (job->shared) {
        shared = job->shared;
      } else {
        work_on(*job);
      }
      watch = job->watch_after;
    }
    if (busy_.fetch_sub(1) == 1) {
      // Through the lock, so a caller between its check and its wait cannot
      // miss the notification.
      { std::lock_guard lock(mutex_); }
      done_.notify_all();
    }
    // Outside the count: the caller does not wait for this thread's runs.
    if (shared) work_on_shared(*shared, true);
  }
}

void ThreadPool::run(size_t n, const std::function<void(size_t)>& body,
                     const std::function<bool(size_t)>& skip) {
  Job job(n, body, skip, true);
  if (workers_.empty() || tl_inside_job || n < 2) {
    work_on(job);
    return;
  }
  std::lock_guard run_lock(run_mutex_);
  share(job);
}

void ThreadPool::run_if_free(size_t n, const std::function<void(size_t)>& body, size_t helpers) {
  static const std::function<bool(size_t)> no_skip = [](size_t) { return false; };
  Job job(n, body, no_skip, false);
  std::unique_lock run_lock(run_mutex_, std::defer_lock);
  if (workers_.empty() || tl_inside_job || n < 2 || helpers == 0 || !run_lock.try_lock()) {
    work_on(job);
    return;
  }
  share(job, helpers);
}

void ThreadPool::share(Job& job, size_t helpers) {
  job.chunk = std::max<size_t>(1, job.n / ((std::min(workers_.size(), helpers) + 1) * 8));
  publish(job, helpers);
  work_on(job);
  withdraw();
}

void ThreadPool::publish(Job& job, size_t helpers) {
  g_jobs_shared.fetch_add(1, std::memory_order_relaxed);
  job_.store(&job);
  generation_.fetch_add(1);
  wake(generation_, helpers);
}

uint64_t ThreadPool::jobs_shared() { return g_jobs_shared.load(std::memory_order_relaxed); }

void ThreadPool::withdraw() {
  // Workers that woke late find no indices left and leave at once; wait until
  // none is still inside this job before the job goes out of scope. Once
  // job_ is cleared no worker can enter it, so a spin that sees none inside
  // may return.
  job_.store(nullptr);
  if (spin_until([&] { return busy_.load() == 0; })) return;
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return busy_.load() == 0; });
}

std::vector<uint8_t> ThreadPool::run_taking_over(size_t n, std::function<void(size_t, unsigned)> body,
                                                 bool another_follows) {
  auto shared = std::make_shared<SharedJob>(n, std::move(body));
  std::unique_lock run_lock(run_mutex_, std::defer_lock);
  if (workers_.empty() || tl_inside_job || n < 2 || !run_lock.try_lock()) {
    work_on_shared(*shared, false);
  } else {
    static const std::function<void(size_t)> no_body;
    static const std::function<bool(size_t)> no_skip;
    Job job(0, no_body, no_skip, another_follows);
    job.shared = shared;
    publish(job);
    work_on_shared(*shared, false);
    take_over_late(*shared);
    // The workers still inside are only taking their reference to the
    // shared state (their runs are outside the count).
    withdraw();
  }
  std::vector<uint8_t> copies(n);
  for (size_t i = 0; i < n; ++i) {
    copies[i] = shared->states[i].load(std::memory_order_acquire) == SharedJob::DoneSecond ? 1 : 0;
  }
  return copies;
}

void ThreadPool::hold_back_workers_for_testing(void (*hook)(size_t index)) { g_hold_back.store(hook); }

ThreadPool::KeepAlive::KeepAlive(std::shared_ptr<const void> owner) : outer_(std::move(tl_kept_alive)) {
  tl_kept_alive = std::move(owner);
}

ThreadPool::KeepAlive::~KeepAlive() { tl_kept_alive = std::move(outer_); }

const std::shared_ptr<const void>& ThreadPool::kept_alive() { return tl_kept_alive; }

namespace {
ThreadPool* g_pool = nullptr;
std::mutex g_pool_mutex;

// After fork() the child has none of the parent's worker threads: the old
// pool is abandoned (never joined or freed) and a new one is built lazily.
// The child runs this alone, before anything else of it.
void abandon_pool_in_child() { g_pool = nullptr; }
}  // namespace

ThreadPool& ThreadPool::global() {
  // Told of a fork by the child's handler rather than by asking for the
  // process id, a system call, on each of the many calls a statement makes.
  std::lock_guard lock(g_pool_mutex);
  if (g_pool == nullptr) {
    [[maybe_unused]] static const int registered = pthread_atfork(nullptr, nullptr, abandon_pool_in_child);
    g_pool = new ThreadPool(0);
  }
  return *g_pool;
}

}  // namespace dz
