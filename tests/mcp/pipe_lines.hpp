#pragma once
// Reading a server's answers from the read end of its output pipe.
#include <unistd.h>

#include <string>
#include <utility>

namespace dz::mcp::testing {

// The next line from `fd` without its newline, `pending` holding what was
// read past it; at the end of the stream, whatever is left (empty once all
// is read).
inline std::string next_line(int fd, std::string& pending) {
  for (;;) {
    const size_t nl = pending.find('\n');
    if (nl != std::string::npos) {
      std::string out = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return out;
    }
    char buf[65536];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return std::exchange(pending, {});
    pending.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace dz::mcp::testing
