// The text being edited and its cursor, with the editing operations of the
// Emacs key set and the Tab completion cycle. No terminal I/O: the editor
// maps keys to these operations and draws the result.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/helper/shell_helper.hpp"

namespace dz::cli {

class EditBuffer {
 public:
  const std::string& text() const { return text_; }
  size_t cursor() const { return cursor_; }
  void set(std::string text);

  void insert(std::string_view s);
  void backspace();
  void delete_forward();
  void left();
  void right();
  void home() { cursor_ = 0; }
  void end() { cursor_ = text_.size(); }
  void word_left();
  void word_right();
  void kill_to_end();
  void kill_to_start();
  void delete_word_before();

  // One Tab press: the first applies the first candidate, each further one
  // the next; after the last the text as typed comes back. Returns false
  // when the bell should ring (no candidates, or the cycle came back to the
  // typed text).
  bool complete(const ShellHelper& helper);
  // Any key but Tab keeps the current text and ends the cycle.
  void end_completion() { cycle_.reset(); }

 private:
  struct Cycle {
    std::string original;
    size_t original_cursor = 0;
    size_t start = 0;
    std::vector<CompletionCandidate> candidates;
    size_t next = 0;  // candidates.size() means the typed text is shown
  };
  std::string text_;
  size_t cursor_ = 0;
  std::optional<Cycle> cycle_;
};

}  // namespace dz::cli
