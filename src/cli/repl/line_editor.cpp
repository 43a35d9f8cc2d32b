#include "cli/repl/line_editor.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "cli/repl/edit_buffer.hpp"
#include "cli/startup/terminal_hold.hpp"
#include "cli/startup/text.hpp"
#include "cli/startup/writer.hpp"

namespace dz::cli {

namespace {

volatile sig_atomic_t g_resized = 0;
extern "C" void note_resize(int) { g_resized = 1; }

void put(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Raw mode and bracketed paste for one read; the saved settings come back
// however it ends, a signal that ends the process included.
class RawMode {
 public:
  bool enter() {
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) return false;
    termios raw = saved_;
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_cflag |= CS8;
    // ISIG off: Ctrl-C is a key of the editor, not a signal to the process.
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    hold_.emplace(STDIN_FILENO, saved_, true);
    if (tcsetattr(STDIN_FILENO, TCSADRAIN, &raw) != 0) {
      hold_.reset();
      return false;
    }
    active_ = true;
    put(kBracketedPasteOn);
    struct sigaction sa{};
    sa.sa_handler = note_resize;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGWINCH, &sa, &previous_winch_);  // no SA_RESTART: a resize wakes the read
    return true;
  }
  ~RawMode() {
    if (!active_) return;
    put(kBracketedPasteOff);
    tcsetattr(STDIN_FILENO, TCSADRAIN, &saved_);
    sigaction(SIGWINCH, &previous_winch_, nullptr);
  }

 private:
  // Pasted text then arrives between "\x1b[200~" and "\x1b[201~" and is
  // taken as it is: its Tabs and line breaks are text, not keys.
  static constexpr const char kBracketedPasteOn[] = "\x1b[?2004h";
  termios saved_{};
  std::optional<TerminalHold> hold_;
  struct sigaction previous_winch_ {};
  bool active_ = false;
};

size_t terminal_columns() {
  struct winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// Where a text leaves the cursor on a terminal of `cols` columns, starting
// at (row, col); a line feed starts a new row.
void advance(std::string_view s, size_t cols, size_t& row, size_t& col) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    char32_t c = decode_at(s, i, len);
    i += len;
    if (c == U'\n') {
      ++row;
      col = 0;
      continue;
    }
    size_t w = static_cast<size_t>(code_point_width(c));
    if (col + w > cols) {
      ++row;
      col = 0;
    }
    col += w;
  }
}

// Line feeds of the text as the raw terminal needs them.
std::string with_crlf(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Draws prompt, text and hint. Text added at the end of the line (typed or
// pasted) is written alone, so that the bytes sent to the terminal grow
// with what changed rather than with the whole line at every key; any other
// change redraws from the prompt.
class Screen {
 public:
  Screen(std::string_view prompt, bool color) : prompt_(prompt), color_(color) {}

  // Redraws prompt, text and hint, and puts the cursor in place.
  void draw(const EditBuffer& buf, const std::optional<std::string>& hint) {
    const size_t cols = terminal_columns();
    std::string shown = color_ ? ShellHelper::highlight(buf.text()) : buf.text();
    if (!appended(buf, hint, cols, shown)) redraw(buf, hint, cols);
    text_ = buf.text();
    shown_ = std::move(shown);
    had_hint_ = hint.has_value();
    cols_ = cols;
  }

  // The next draw starts from the prompt (after a resize).
  void forget() { drawn_ = false; }

 private:
  // Writes only the text added at the end, when that is all that changed:
  // the cursor was and stays at the end, no hint before or after, the same
  // width, and the coloured form of the old text begins the new one.
  bool appended(const EditBuffer& buf, const std::optional<std::string>& hint, size_t cols,
                const std::string& shown) {
    if (!drawn_ || hint || had_hint_ || cols != cols_ || !at_end_) return false;
    if (buf.cursor() != buf.text().size() || !buf.text().starts_with(text_) || !shown.starts_with(shown_))
      return false;
    std::string out = with_crlf(std::string_view(shown).substr(shown_.size()));
    advance(std::string_view(buf.text()).substr(text_.size()), cols, end_row_, end_col_);
    wrap_full_row(out, cols);
    cursor_row_ = end_row_;
    put(out);
    return true;
  }

  // A full last row leaves the terminal waiting to wrap: make it wrap.
  void wrap_full_row(std::string& out, size_t cols) {
    if (end_col_ < cols) return;
    out += "\r\n";
    ++end_row_;
    end_col_ = 0;
  }

  void redraw(const EditBuffer& buf, const std::optional<std::string>& hint, size_t cols) {
    std::string out = "\r";
    if (cursor_row_ > 0) out += fmt::format("\x1b[{}A", cursor_row_);
    out += "\x1b[J";
    out += with_crlf(prompt_);
    out += with_crlf(color_ ? ShellHelper::highlight(buf.text()) : buf.text());
    if (hint) out += with_crlf(*hint);
    end_row_ = 0;
    end_col_ = 0;
    advance(prompt_, cols, end_row_, end_col_);
    size_t cur_row = end_row_, cur_col = end_col_;
    advance(std::string_view(buf.text()).substr(0, buf.cursor()), cols, cur_row, cur_col);
    advance(buf.text(), cols, end_row_, end_col_);
    if (hint) advance(*hint, cols, end_row_, end_col_);
    wrap_full_row(out, cols);
    if (cur_col >= cols) {
      ++cur_row;
      cur_col = 0;
    }
    if (end_row_ > cur_row) out += fmt::format("\x1b[{}A", end_row_ - cur_row);
    out += "\r";
    if (cur_col > 0) out += fmt::format("\x1b[{}C", cur_col);
    cursor_row_ = cur_row;
    at_end_ = buf.cursor() == buf.text().size() && !hint;
    if (at_end_) {
      // Where the cursor now is: the end, by the rows and columns above.
      end_row_ = cur_row;
      end_col_ = cur_col;
    }
    drawn_ = true;
    put(out);
  }

  std::string prompt_;
  bool color_;
  size_t cursor_row_ = 0;
  // What the last draw showed, and where its end is when the cursor is there.
  bool drawn_ = false;
  bool at_end_ = false;
  bool had_hint_ = false;
  std::string text_;
  std::string shown_;
  size_t cols_ = 0;
  size_t end_row_ = 0;
  size_t end_col_ = 0;
};

// One byte, or nothing with the errno of the failure (EINTR on a resize).
std::optional<uint8_t> read_byte(int& err) {
  uint8_t b = 0;
  ssize_t n = ::read(STDIN_FILENO, &b, 1);
  if (n == 1) return b;
  err = n == 0 ? 0 : errno;
  return std::nullopt;
}

// Whether a byte waits on standard input already.
bool input_pending() {
  pollfd fd{STDIN_FILENO, POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0;
}

// The text pasted after "\x1b[200~", up to the closing "\x1b[201~" (or the
// end of input), its line ends made line feeds.
std::string read_pasted() {
  constexpr std::string_view kEnd = "\x1b[201~";
  std::string text;
  while (true) {
    int err = 0;
    auto b = read_byte(err);
    if (!b) {
      if (err == EINTR) continue;  // a resize; the redraw after the paste follows it
      break;
    }
    text += static_cast<char>(*b);
    if (text.ends_with(kEnd)) {
      text.resize(text.size() - kEnd.size());
      break;
    }
  }
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') out += text[i];
    else if (i + 1 >= text.size() || text[i + 1] != '\n') out += '\n';
  }
  return out;
}

}  // namespace

bool terminal_unsupported(const char* term) {
  if (term == nullptr) return false;
  std::string t = ascii_lower(term);
  return t == "dumb" || t == "cons25" || t == "emacs";
}

std::unique_ptr<LineEditor> LineEditor::create(bool color) {
  std::unique_ptr<LineEditor> ed(new LineEditor());
  ed->plain_ = terminal_unsupported(std::getenv("TERM"));
  if (!ed->plain_) {
    termios t{};
    if (tcgetattr(STDIN_FILENO, &t) != 0) return nullptr;
    ed->color_ = color && isatty(STDOUT_FILENO) != 0;
  }
  return ed;
}

LineEditor::~LineEditor() = default;

ReadOutcome LineEditor::read(std::string_view prompt) {
  std::fflush(stdout);
  return plain_ ? read_plain(prompt) : read_raw(prompt);
}

ReadOutcome LineEditor::read_plain(std::string_view prompt) {
  std::string text;
  std::string_view shown = prompt;
  while (true) {
    put(shown);
    std::string line;
    bool got = false;
    while (true) {
      char c = 0;
      ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {ReadOutcome::Kind::Error, os_error_text(errno)};
      if (n == 0) break;
      got = true;
      if (c == '\n') break;
      line += c;
    }
    if (!got && text.empty()) return {ReadOutcome::Kind::Eof, {}};
    if (!line.empty() && line.back() == '\r') line.pop_back();
    text += line;
    if (!got || ShellHelper::validate(text) == ValidationVerdict::Complete) return {ReadOutcome::Kind::Text, text};
    text += '\n';
    shown = "";
  }
}

ReadOutcome LineEditor::read_raw(std::string_view prompt) {
  RawMode raw;
  if (!raw.enter()) return {ReadOutcome::Kind::Error, os_error_text(errno)};
  Screen screen(prompt, color_);
  EditBuffer buf;
  const auto& entries = history_.entries();
  size_t hist_pos = entries.size();
  std::string draft;
  auto current_hint = [&]() -> std::optional<std::string> {
    return ShellHelper::hint(buf.text(), buf.cursor(), entries, hist_pos);
  };
  auto finish_line = [&] {
    EditBuffer shown = buf;
    shown.end();
    screen.draw(shown, std::nullopt);
    put("\r\n");
  };
  screen.draw(buf, current_hint());
  while (true) {
    int err = 0;
    auto b = read_byte(err);
    if (!b) {
      if (err == EINTR) {
        if (g_resized) {
          g_resized = 0;
          screen.forget();
          screen.draw(buf, current_hint());
        }
        continue;
      }
      if (err == 0) {
        finish_line();
        return {ReadOutcome::Kind::Eof, {}};
      }
      finish_line();
      return {ReadOutcome::Kind::Error, os_error_text(err)};
    }
    uint8_t c = *b;
    if (c != 9) buf.end_completion();
    switch (c) {
      case 13:
      case 10:
        if (helper_ && ShellHelper::validate(buf.text()) == ValidationVerdict::Incomplete) {
          buf.insert("\n");
          break;
        }
        finish_line();
        return {ReadOutcome::Kind::Text, buf.text()};
      case 3:
        finish_line();
        return {ReadOutcome::Kind::Interrupted, {}};
      case 4:
        if (buf.text().empty()) {
          finish_line();
          return {ReadOutcome::Kind::Eof, {}};
        }
        buf.delete_forward();
        break;
      case 9:
        // Inside a quoted literal or name a Tab is text, never a prompt to
        // complete a word.
        if (ShellHelper::inside_quotes(buf.text(), buf.cursor())) buf.insert("\t");
        else if (!helper_ || !buf.complete(*helper_)) put("\a");
        break;
      case 127:
      case 8: buf.backspace(); break;
      case 1: buf.home(); break;
      case 5: {
        auto h = current_hint();
        if (h && buf.cursor() == buf.text().size()) buf.insert(*h);
        buf.end();
        break;
      }
      case 2: buf.left(); break;
      case 6: {
        auto h = current_hint();
        if (h && buf.cursor() == buf.text().size()) buf.insert(*h);
        else buf.right();
        break;
      }
      case 11: buf.kill_to_end(); break;
      case 21: buf.kill_to_start(); break;
      case 23: buf.delete_word_before(); break;
      case 12: put("\x1b[H\x1b[2J"); screen = Screen(prompt, color_); break;
      case 16:
      case 14: {
        bool up = c == 16;
        if (up && hist_pos > 0) {
          if (hist_pos == entries.size()) draft = buf.text();
          buf.set(entries[--hist_pos]);
        } else if (!up && hist_pos < entries.size()) {
          ++hist_pos;
          buf.set(hist_pos == entries.size() ? draft : entries[hist_pos]);
        }
        break;
      }
      case 27: {
        // Escape sequences: arrows, Home/End, Delete, and Alt-b / Alt-f.
        int e2 = 0;
        auto n1 = read_byte(e2);
        if (!n1) break;
        if (*n1 == 'b') { buf.word_left(); break; }
        if (*n1 == 'f') { buf.word_right(); break; }
        if (*n1 != '[' && *n1 != 'O') break;
        auto n2 = read_byte(e2);
        if (!n2) break;
        std::string params;
        uint8_t fin = *n2;
        while (fin >= '0' && fin <= '9') {
          params += static_cast<char>(fin);
          auto nx = read_byte(e2);
          if (!nx) break;
          fin = *nx;
          if (fin == ';') {  // modifiers: skip to the final byte
            params += ';';
            auto ny = read_byte(e2);
            if (!ny) break;
            fin = *ny;
          }
        }
        if (fin == 'A' || fin == 'B') {
          bool up = fin == 'A';
          if (up && hist_pos > 0) {
            if (hist_pos == entries.size()) draft = buf.text();
            buf.set(entries[--hist_pos]);
          } else if (!up && hist_pos < entries.size()) {
            ++hist_pos;
            buf.set(hist_pos == entries.size() ? draft : entries[hist_pos]);
          }
        } else if (fin == 'C') {
          auto h = current_hint();
          if (h && buf.cursor() == buf.text().size()) buf.insert(*h);
          else if (params.find(";5") != std::string::npos) buf.word_right();
          else buf.right();
        } else if (fin == 'D') {
          if (params.find(";5") != std::string::npos) buf.word_left();
          else buf.left();
        } else if (fin == 'H') {
          buf.home();
        } else if (fin == 'F') {
          buf.end();
        } else if (fin == '~') {
          if (params == "200") buf.insert(read_pasted());
          else if (params == "3") buf.delete_forward();
          else if (params == "1" || params == "7") buf.home();
          else if (params == "4" || params == "8") buf.end();
        }
        break;
      }
      default:
        if (c < 32) break;
        {
          std::string seq(1, static_cast<char>(c));
          size_t need = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
          for (size_t k = 0; k < need; ++k) {
            int e3 = 0;
            auto nb = read_byte(e3);
            if (!nb) break;
            seq += static_cast<char>(*nb);
          }
          buf.insert(seq);
        }
        break;
    }
    // Keys that have already arrived (text pasted without bracketed paste)
    // are taken first: one draw after them, not one per key.
    if (!input_pending()) screen.draw(buf, current_hint());
  }
}

}  // namespace dz::cli
