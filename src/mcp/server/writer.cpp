// The writer: the only thread that writes standard output. Each frame goes
// out as one line and is retired from the in-flight registry only after
// the write, so an id counts as in flight until its answer is out.
#include <unistd.h>

#include <cerrno>

#include "mcp/server/stdio_state.hpp"

namespace dz::mcp {

namespace {

// Writes every byte; false on any failure (a closed pipe included).
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void writer_loop(StdioShared& shared, int out_fd) {
  while (std::optional<OutgoingFrame> next = shared.output.receive()) {
    OutgoingFrame& frame = *next;
    // The line end travels in the same write: the output is unbuffered, so
    // a written line is a flushed line.
    frame.frame.push_back('\n');
    // The id is given up before its answer goes out: a client may send it
    // again as soon as it has read the answer.
    if (frame.key) shared.registry.remove_if_owner(*frame.key, frame.entry);
    const bool written = write_all(out_fd, frame.frame);
    if (written) {
      frame.completion.send(frame.success);
      continue;
    }
    frame.completion.send(false);
    if (frame.admitted && frame.key) shared.dropped.fetch_add(1);
    shared.stop.store(true);
    shared.registry.cancel_all_in_flight();
    return;
  }
}

}  // namespace

void run_writer(StdioShared& shared, int out_fd) {
  try {
    writer_loop(shared, out_fd);
  } catch (...) {
    shared.writer_panicked.store(true);
    shared.stop.store(true);
    shared.registry.cancel_all_in_flight();
  }
  // Frames that were still waiting are answers that will never be written.
  for (OutgoingFrame& left : shared.output.drop_receiver())
    if (left.admitted && left.key) shared.dropped.fetch_add(1);
}

}  // namespace dz::mcp
