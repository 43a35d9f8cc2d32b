#include "cli/startup/passphrase_prompt.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "cli/startup/terminal_hold.hpp"
#include "cli/startup/writer.hpp"

namespace dz::cli {

namespace {

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

// Restores the terminal's settings however the read ends.
class TermiosRestore {
 public:
  TermiosRestore(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  ~TermiosRestore() { tcsetattr(fd_, TCSAFLUSH, &saved_); }

 private:
  int fd_;
  termios saved_;
};

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Result<SecretText, std::string> prompt_passphrase(std::string_view prompt) {
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  // Piped input has no terminal: the system's "No such device or address"
  // alone does not say that one is needed.
  if (fd < 0)
    return fail("a passphrase is read from a terminal, and there is none (/dev/tty: " + os_error_text(errno) + ")");
  FdCloser closer(fd);
  termios saved{};
  if (tcgetattr(fd, &saved) != 0) return fail(os_error_text(errno));
  termios raw = saved;
  // No echo, no signals: Ctrl-C arrives as a byte and ends the read here
  // rather than interrupting the host process.
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  TermiosRestore restore(fd, saved);
  const TerminalHold hold(fd, saved, false);
  if (tcsetattr(fd, TCSAFLUSH, &raw) != 0) return fail(os_error_text(errno));
  write_all(fd, prompt);
  SecretText line;
  while (true) {
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) return fail(std::string("unexpected end of file"));
    if (c == '\r' || c == '\n') break;
    if (c == 3) {
      write_all(fd, "\n");
      return fail(std::string("interrupted"));
    }
    if (c == 4 && line.view().empty()) {
      write_all(fd, "\n");
      return fail(std::string("unexpected end of file"));
    }
    if (c == 127 || c == 8) {
      // Removes one whole UTF-8 character.
      while (!line.view().empty() && (static_cast<uint8_t>(line.view().back()) & 0xC0) == 0x80) line.pop_back();
      line.pop_back();
      continue;
    }
    if (c == 21) {  // Ctrl-U
      while (!line.view().empty()) line.pop_back();
      continue;
    }
    line.push_back(c);
  }
  write_all(fd, "\n");
  return line;
}

Result<SecretText, std::string> read_passphrase_fd(int fd) {
  SecretText line;
  while (true) {
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0 || c == '\n') break;
    line.push_back(c);
  }
  if (!line.view().empty() && line.view().back() == '\r') line.pop_back();
  return line;
}

}  // namespace dz::cli
