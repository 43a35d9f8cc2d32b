#include "cli/startup/terminal_hold.hpp"

#include <unistd.h>

#include <cstring>

namespace dz::cli {

namespace {

constexpr int kSignals[3] = {SIGTERM, SIGHUP, SIGQUIT};

// Read by the handler: plain values set before the handlers go in.
int g_fd = -1;
termios g_saved{};
bool g_paste = false;
struct sigaction g_previous[3] {};

extern "C" void restore_and_resend(int sig) {
  // Only async-signal-safe calls: write, tcsetattr, sigaction, raise.
  if (g_paste) (void)!::write(STDOUT_FILENO, kBracketedPasteOff, sizeof kBracketedPasteOff - 1);
  tcsetattr(g_fd, TCSANOW, &g_saved);
  for (int i = 0; i < 3; ++i)
    if (kSignals[i] == sig) sigaction(sig, &g_previous[i], nullptr);
  raise(sig);
}

}  // namespace

TerminalHold::TerminalHold(int fd, const termios& saved, bool bracketed_paste) {
  g_fd = fd;
  g_saved = saved;
  g_paste = bracketed_paste;
  struct sigaction sa {};
  sa.sa_handler = restore_and_resend;
  sigemptyset(&sa.sa_mask);
  // The signal is sent again from inside the handler, to the previous
  // disposition: it must not wait for the handler's return.
  sa.sa_flags = SA_NODEFER;
  for (int i = 0; i < 3; ++i) {
    sigaction(kSignals[i], nullptr, &previous_[i]);
    g_previous[i] = previous_[i];
    // An ignored signal (nohup's SIGHUP) ends nothing: it stays ignored.
    if (previous_[i].sa_handler != SIG_IGN) sigaction(kSignals[i], &sa, nullptr);
  }
}

TerminalHold::~TerminalHold() {
  for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &previous_[i], nullptr);
}

}  // namespace dz::cli
