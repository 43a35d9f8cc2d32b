#include "mcp/cli/interrupt_stop.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace dz::mcp {

namespace {

// The write end the handler signals; -1 when no guard is in force.
std::atomic<int> g_stop_write_fd{-1};

extern "C" void note_sigint(int) {
  const int saved = errno;
  const int fd = g_stop_write_fd.load();
  // A full pipe already says the same.
  if (fd >= 0) (void)!::write(fd, "", 1);
  errno = saved;
}

}  // namespace

SigintStop::SigintStop() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_fd_ = ends[0];
  write_fd_ = ends[1];
  outer_write_fd_ = g_stop_write_fd.exchange(write_fd_);
  struct sigaction sa{};
  sa.sa_handler = note_sigint;
  sigemptyset(&sa.sa_mask);
  // The server threads and the engine's file I/O go on as if nothing had
  // happened; the pipe alone wakes the reader.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &previous_);
}

SigintStop::~SigintStop() {
  if (read_fd_ < 0) return;
  sigaction(SIGINT, &previous_, nullptr);
  g_stop_write_fd.store(outer_write_fd_);
  ::close(read_fd_);
  ::close(write_fd_);
}

}  // namespace dz::mcp
