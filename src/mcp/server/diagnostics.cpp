#include "mcp/server/diagnostics.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace dz::mcp {

void diagnostic(std::string_view line) {
  std::string text;
  text.reserve(kDiagnosticPrefix.size() + line.size() + 1);
  text.append(kDiagnosticPrefix).append(line).push_back('\n');
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report to
    done += static_cast<size_t>(n);
  }
}

}  // namespace dz::mcp
