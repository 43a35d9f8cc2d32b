#include "cli/repl/edit_buffer.hpp"

#include "cli/startup/text.hpp"

namespace dz::cli {

void EditBuffer::set(std::string text) {
  text_ = std::move(text);
  cursor_ = text_.size();
  cycle_.reset();
}

void EditBuffer::insert(std::string_view s) {
  text_.insert(cursor_, s);
  cursor_ += s.size();
}

void EditBuffer::backspace() {
  if (cursor_ == 0) return;
  size_t p = previous_boundary(text_, cursor_);
  text_.erase(p, cursor_ - p);
  cursor_ = p;
}

void EditBuffer::delete_forward() {
  if (cursor_ >= text_.size()) return;
  size_t len = 0;
  decode_at(text_, cursor_, len);
  text_.erase(cursor_, len);
}

void EditBuffer::left() {
  if (cursor_ > 0) cursor_ = previous_boundary(text_, cursor_);
}

void EditBuffer::right() {
  if (cursor_ >= text_.size()) return;
  size_t len = 0;
  decode_at(text_, cursor_, len);
  cursor_ += len;
}

void EditBuffer::word_left() {
  auto word_before = [&] {
    size_t p = previous_boundary(text_, cursor_);
    size_t len = 0;
    return is_word_char(decode_at(text_, p, len));
  };
  while (cursor_ > 0 && !word_before()) cursor_ = previous_boundary(text_, cursor_);
  while (cursor_ > 0 && word_before()) cursor_ = previous_boundary(text_, cursor_);
}

void EditBuffer::word_right() {
  auto word_at = [&] {
    size_t len = 0;
    return is_word_char(decode_at(text_, cursor_, len));
  };
  while (cursor_ < text_.size() && !word_at()) right();
  while (cursor_ < text_.size() && word_at()) right();
}

void EditBuffer::kill_to_end() { text_.erase(cursor_); }

void EditBuffer::kill_to_start() {
  text_.erase(0, cursor_);
  cursor_ = 0;
}

void EditBuffer::delete_word_before() {
  size_t end = cursor_;
  auto space_before = [&] { return cursor_ > 0 && (text_[cursor_ - 1] == ' ' || text_[cursor_ - 1] == '\t'); };
  while (space_before()) --cursor_;
  while (cursor_ > 0 && !space_before()) cursor_ = previous_boundary(text_, cursor_);
  text_.erase(cursor_, end - cursor_);
}

bool EditBuffer::complete(const ShellHelper& helper) {
  if (!cycle_) {
    Completion c = helper.complete(text_, cursor_);
    if (c.candidates.empty()) return false;
    cycle_ = Cycle{text_, cursor_, c.start, std::move(c.candidates), 0};
  } else {
    cycle_->next = cycle_->next == cycle_->candidates.size() ? 0 : cycle_->next + 1;
  }
  const Cycle& cy = *cycle_;
  if (cy.next == cy.candidates.size()) {
    text_ = cy.original;
    cursor_ = cy.original_cursor;
    return false;
  }
  const std::string& rep = cy.candidates[cy.next].replacement;
  text_ = cy.original.substr(0, cy.start) + rep + cy.original.substr(cy.original_cursor);
  cursor_ = cy.start + rep.size();
  return true;
}

}  // namespace dz::cli
