// While the shell holds a terminal in raw or no-echo mode (the line editor's
// read, the passphrase prompt), a signal that ends the process would leave
// the user's terminal that way: no echo, no line editing. A hold puts the
// saved settings back when SIGTERM, SIGHUP or SIGQUIT arrives (and turns
// bracketed paste off when the hold turned it on), then lets the signal
// take its course: the handler that was in place before, or the default
// action, which ends the process. One hold at a time.
#pragma once

#include <signal.h>
#include <termios.h>

namespace dz::cli {

class TerminalHold {
 public:
  // `saved`: the settings to put back on `fd`. `bracketed_paste`: the hold
  // also writes the sequence that ends bracketed paste to standard output.
  TerminalHold(int fd, const termios& saved, bool bracketed_paste);
  ~TerminalHold();
  TerminalHold(const TerminalHold&) = delete;
  TerminalHold& operator=(const TerminalHold&) = delete;

 private:
  struct sigaction previous_[3] {};
};

// What ends bracketed paste on a terminal; written on every way out of a read
// that turned it on.
inline constexpr const char kBracketedPasteOff[] = "\x1b[?2004l";

}  // namespace dz::cli
