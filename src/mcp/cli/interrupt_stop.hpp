// Ctrl-C for the command. While a `SigintStop` lives, SIGINT writes one byte
// to a pipe instead of reaching the host process's own handler (an embedding
// interpreter would only raise it after the command returned, as a
// traceback). The server watches the pipe while it waits for input, so
// Ctrl-C ends serving as end of input does.
#pragma once

#include <signal.h>

namespace dz::mcp {

class SigintStop {
 public:
  // Without a pipe (the system refused one) SIGINT is left as it was and
  // `fd` is -1.
  SigintStop();
  // Puts the previous handler back.
  ~SigintStop();
  SigintStop(const SigintStop&) = delete;
  SigintStop& operator=(const SigintStop&) = delete;

  // The read end: readable once SIGINT has arrived.
  int fd() const { return read_fd_; }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
  int outer_write_fd_ = -1;  // a guard already in force, restored at the end
  struct sigaction previous_ {};
};

}  // namespace dz::mcp
