// The terminal line editor of the interactive shell: raw mode on termios,
// Emacs keys, history, Tab completion cycling, hints accepted with Right or
// End, per-keystroke colouring through the ShellHelper, Enter-time
// validation that continues an incomplete statement on a new line, and
// redraws that follow the terminal's width (SIGWINCH). The terminal's
// settings are restored before every read returns. Terminals it does not
// drive (TERM dumb, cons25, emacs) get plain line reads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cli/helper/shell_helper.hpp"
#include "cli/repl/history.hpp"

namespace dz::cli {

struct ReadOutcome {
  enum class Kind { Text, Interrupted, Eof, Error };
  Kind kind = Kind::Text;
  std::string text;  // Text: the input; Error: the error's text
};

class LineEditor {
 public:
  // Nothing when standard input's terminal cannot be prepared. `color`
  // highlights the input when standard output is a terminal too.
  static std::unique_ptr<LineEditor> create(bool color);
  ~LineEditor();

  ReadOutcome read(std::string_view prompt);
  void set_helper(std::shared_ptr<ShellHelper> helper) { helper_ = std::move(helper); }
  History& history() { return history_; }
  // Plain reads: the editor does not drive this terminal, and keeps no
  // history of them.
  bool plain() const { return plain_; }

 private:
  LineEditor() = default;
  ReadOutcome read_plain(std::string_view prompt);
  ReadOutcome read_raw(std::string_view prompt);

  std::shared_ptr<ShellHelper> helper_;
  History history_;
  bool plain_ = false;
  bool color_ = false;
};

// TERM equals "dumb", "cons25" or "emacs", ASCII case ignored.
bool terminal_unsupported(const char* term);

}  // namespace dz::cli
