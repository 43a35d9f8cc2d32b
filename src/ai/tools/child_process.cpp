#include "ai/tools/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "ai/tools/tool_error.hpp"
#include "storage/io/unique_fd.hpp"

namespace dz::ai {

using storage::UniqueFd;

namespace {

using Clock = std::chrono::steady_clock;

// Output still arriving this long after the child's end is cut off.
constexpr auto kCollectGrace = std::chrono::seconds(2);
constexpr size_t kReadBlock = 8192;

// What both readers share with the waiting call.
struct Collector {
  std::mutex mu;
  std::condition_variable cv;
  int finished = 0;
};

// Drains one pipe until its end or until stop_fd is signalled, keeping at
// most cap bytes: the child never blocks on a full pipe.
void drain_pipe(int pipe_fd, int stop_fd, size_t cap, StreamCapture& capture, Collector& collector) {
  char block[kReadBlock];
  pollfd fds[2] = {{pipe_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  while (true) {
    int ready = poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    ssize_t n = read(pipe_fd, block, sizeof block);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    size_t room = cap - std::min(cap, capture.bytes.size());
    size_t keep = std::min(room, static_cast<size_t>(n));
    capture.bytes.append(block, keep);
    if (keep < static_cast<size_t>(n)) capture.truncated = true;
  }
  std::lock_guard lock(collector.mu);
  collector.finished += 1;
  collector.cv.notify_all();
}

// Waits for the child's end (leaving it a zombie, so its process group id
// stays taken) until deadline; false when the deadline passed first.
Result<bool, int> wait_exit_until(pid_t pid, Clock::time_point deadline, siginfo_t& info) {
  // Called directly: the C library declares it outside extern "C".
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  while (true) {
    info = {};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (info.si_pid == pid) return true;
    auto now = Clock::now();
    if (now >= deadline) return false;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    int wait_ms = static_cast<int>(std::min<int64_t>(left, INT_MAX));
    if (pidfd.valid()) {
      pollfd p = {pidfd.get(), POLLIN, 0};
      if (poll(&p, 1, wait_ms) < 0 && errno != EINTR) return fail(errno);
    } else {
      // No pidfd (an old kernel): look again soon.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait_ms, 5)));
    }
  }
}

void wait_exit_blocking(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

void reap(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

Clock::time_point deadline_after(uint64_t ms) {
  // Far enough for any real limit, near enough not to overflow the clock.
  constexpr uint64_t kMaxMs = uint64_t{100} * 365 * 24 * 3600 * 1000;
  return Clock::now() + std::chrono::milliseconds(std::min(ms, kMaxMs));
}

bool holds_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

}  // namespace

Result<ChildOutcome, ChildError> run_child(const ChildRequest& request) {
  if (holds_nul(request.program) || holds_nul(request.working_dir) ||
      std::any_of(request.args.begin(), request.args.end(), holds_nul)) {
    return fail(ChildError{ChildError::Spawn, "nul byte found in provided data"});
  }
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return fail(ChildError{ChildError::Spawn, os_error_text(errno)});
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return fail(ChildError{ChildError::Spawn, os_error_text(errno)});
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);
  UniqueFd stop(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop.valid()) return fail(ChildError{ChildError::Spawn, os_error_text(errno)});

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), 2);
  posix_spawn_file_actions_addchdir_np(&setup.actions, request.working_dir.c_str());
  // Descriptors the host opened without close-on-exec stay with the host.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const std::string& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : request.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, request.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return fail(ChildError{ChildError::Spawn, os_error_text(rc)});
  out_write.reset();
  err_write.reset();
  // The child leads its own group: its pid is the group id, held while the
  // child stays an unreaped zombie.
  auto kill_group = [pid] { kill(-pid, SIGKILL); };

  ChildOutcome outcome;
  Collector collector;
  std::thread readers[2];
  int started = 0;
  try {
    readers[0] = std::thread(drain_pipe, out_read.get(), stop.get(), request.output_cap, std::ref(outcome.out),
                             std::ref(collector));
    started = 1;
    readers[1] = std::thread(drain_pipe, err_read.get(), stop.get(), request.output_cap, std::ref(outcome.err),
                             std::ref(collector));
    started = 2;
  } catch (const std::system_error&) {
    // Without both readers the child could block on a full pipe: give up.
    kill_group();
    uint64_t one = 1;
    (void)!write(stop.get(), &one, sizeof one);
    for (int k = 0; k < started; ++k) readers[k].join();
    reap(pid);
    return fail(ChildError{ChildError::Spawn, "could not start an output reader thread"});
  }

  siginfo_t info{};
  auto ended = wait_exit_until(pid, deadline_after(request.timeout_ms), info);
  bool wait_failed = !ended.has_value();
  if (!wait_failed && !*ended) {
    kill_group();
    wait_exit_blocking(pid);
    outcome.timed_out = true;
  } else if (wait_failed) {
    kill_group();
    wait_exit_blocking(pid);
  } else if (info.si_code == CLD_EXITED) {
    outcome.exit_code = info.si_status;
  }

  {
    std::unique_lock lock(collector.mu);
    collector.cv.wait_until(lock, Clock::now() + kCollectGrace, [&] { return collector.finished == 2; });
  }
  // Whatever the child started and left running goes with it.
  kill_group();
  uint64_t one = 1;
  (void)!write(stop.get(), &one, sizeof one);
  readers[0].join();
  readers[1].join();
  reap(pid);

  if (wait_failed) return fail(ChildError{ChildError::Wait, {}});
  return outcome;
}

}  // namespace dz::ai
