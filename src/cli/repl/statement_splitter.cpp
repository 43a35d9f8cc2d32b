#include "cli/repl/statement_splitter.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cli/startup/text.hpp"

namespace dz::cli {

namespace {

// The SQL lexer's character classes: white space is ASCII only, and every
// byte of a multi-byte character may be part of a word.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_word_start_byte(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u >= 0x80;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_byte(char c) { return is_word_start_byte(c) || is_digit(c) || c == '$'; }
bool is_tag_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_';
}

// Words after which the next word is a name, never a keyword.
bool names_next(std::string_view prev) { return prev == "." || prev == "AS"; }

}  // namespace

void StatementSplitter::feed(std::string_view text) {
  buf_.append(text);
  scan();
}

void StatementSplitter::finish() {
  finished_ = true;
  scan();
}

std::optional<std::string> StatementSplitter::next() {
  if (ready_.empty()) return std::nullopt;
  std::string s = std::move(ready_.front());
  ready_.pop_front();
  return s;
}

StatementSplitter::Open StatementSplitter::open() const {
  switch (mode_) {
    case Mode::String: return Open::String;
    case Mode::QuotedName: return Open::QuotedName;
    case Mode::DollarQuote: return Open::DollarQuote;
    case Mode::BlockComment: return Open::BlockComment;
    case Mode::Code:
    case Mode::LineComment: break;
  }
  if (trigger_ == Trigger::Body) return Open::TriggerBody;
  // An undecided token at the end (a word, or "-" before what may be a
  // comment) still counts as statement text.
  if (content_ || !trim(std::string_view(buf_).substr(pos_)).empty()) return Open::Statement;
  return Open::None;
}

std::string_view StatementSplitter::rest() const { return trim(buf_); }

void StatementSplitter::clear() { *this = StatementSplitter(); }

void StatementSplitter::scan() {
  while (pos_ < buf_.size()) {
    switch (mode_) {
      case Mode::Code:
        if (!scan_code()) return;
        break;
      case Mode::String:
        if (!scan_quoted('\'')) return;
        break;
      case Mode::QuotedName:
        if (!scan_quoted('"')) return;
        break;
      case Mode::LineComment: {
        size_t nl = buf_.find('\n', pos_);
        if (nl == std::string::npos) {
          pos_ = buf_.size();
          return;
        }
        mode_ = Mode::Code;
        pos_ = nl + 1;
        break;
      }
      case Mode::BlockComment: {
        size_t close = buf_.find("*/", pos_);
        if (close == std::string::npos) {
          // A "*" at the very end may be closed by the next piece.
          pos_ = !finished_ && buf_.back() == '*' ? buf_.size() - 1 : buf_.size();
          return;
        }
        mode_ = Mode::Code;
        pos_ = close + 2;
        break;
      }
      case Mode::DollarQuote: {
        size_t close = buf_.find(tag_, pos_);
        if (close == std::string::npos) {
          // The end may hold the start of the closing tag.
          size_t keep = finished_ ? 0 : std::min(tag_.size() - 1, buf_.size() - pos_);
          pos_ = buf_.size() - keep;
          return;
        }
        mode_ = Mode::Code;
        pos_ = close + tag_.size();
        break;
      }
    }
  }
}

bool StatementSplitter::scan_quoted(char quote) {
  size_t q = buf_.find(quote, pos_);
  if (q == std::string::npos) {
    pos_ = buf_.size();
    return true;
  }
  if (q + 1 == buf_.size() && !finished_) {
    pos_ = q;  // a doubled quote may follow
    return false;
  }
  if (q + 1 < buf_.size() && buf_[q + 1] == quote) {
    pos_ = q + 2;
    return true;
  }
  mode_ = Mode::Code;
  pos_ = q + 1;
  return true;
}

bool StatementSplitter::scan_code() {
  const size_t n = buf_.size();
  const char c = buf_[pos_];
  if (is_space(c)) {
    ++pos_;
    return true;
  }
  if (c == '-' || c == '/') {
    if (pos_ + 1 == n && !finished_) return false;
    if (pos_ + 1 < n && buf_[pos_ + 1] == (c == '-' ? '-' : '*')) {
      mode_ = c == '-' ? Mode::LineComment : Mode::BlockComment;
      pos_ += 2;
      return true;
    }
  }
  if (c == ';' && trigger_ != Trigger::Body) {
    ++pos_;
    end_statement();
    return true;
  }
  if (is_word_start_byte(c)) {
    size_t end = pos_;
    while (end < n && is_word_byte(buf_[end])) ++end;
    if (end == n && !finished_) return false;
    content_ = true;
    word(std::string_view(buf_).substr(pos_, end - pos_));
    pos_ = end;
    return true;
  }
  content_ = true;
  if (c == '$') {
    size_t end = pos_ + 1;
    while (end < n && is_tag_char(buf_[end])) ++end;
    if (end == n && !finished_) return false;
    if (end < n && buf_[end] == '$') {
      tag_ = buf_.substr(pos_, end + 1 - pos_);
      mode_ = Mode::DollarQuote;
      end += 1;
    }
    prev_ = "$";
    pos_ = end;
    return true;
  }
  if (is_digit(c)) {
    while (pos_ < n && (is_digit(buf_[pos_]) || buf_[pos_] == '.')) ++pos_;
    prev_ = "0";
    return true;
  }
  if (c == '\'') mode_ = Mode::String;
  else if (c == '"') mode_ = Mode::QuotedName;
  else if (c == '(') ++parens_;
  else if (c == ')' && parens_ > 0) --parens_;
  prev_.assign(1, c);
  ++pos_;
  return true;
}

// CREATE [OR REPLACE] [CONSTRAINT] TRIGGER name timing events ON table
// [REFERENCING ...] [FOR [EACH] ROW|STATEMENT] [WHEN (...)] then either
// BEGIN statements END or one statement. The words that may be names (the
// trigger, an UPDATE OF column, the table, a transition alias) are told
// apart by the word before them.
void StatementSplitter::word(std::string_view w) {
  if (trigger_ == Trigger::No) return;  // nothing left to tell for this statement
  std::string up = ascii_upper(w);
  switch (trigger_) {
    case Trigger::Start:
      trigger_ = up == "CREATE" ? Trigger::AfterCreate : Trigger::No;
      break;
    case Trigger::AfterCreate:
      if (up == "TRIGGER") trigger_ = Trigger::Head;
      else if (up != "OR" && up != "REPLACE" && up != "CONSTRAINT") trigger_ = Trigger::No;
      break;
    case Trigger::Head:
      if (up == "ON" && parens_ == 0 && prev_ != "TRIGGER" && prev_ != "OF" && prev_ != ",") trigger_ = Trigger::Tail;
      break;
    case Trigger::Tail:
      if (parens_ != 0 || prev_ == "ON" || prev_ == "TABLE" || names_next(prev_)) break;
      if (up == "BEGIN") {
        trigger_ = Trigger::Body;
        body_depth_ = 1;
      } else if (up == "INSERT" || up == "UPDATE" || up == "DELETE" || up == "SELECT" || up == "WITH" ||
                 up == "VALUES" || up == "EXECUTE") {
        trigger_ = Trigger::No;  // a one-statement body, or a function
      }
      break;
    case Trigger::Body:
      if (names_next(prev_)) break;
      if (up == "CASE") ++body_depth_;
      else if (up == "END" && --body_depth_ == 0) trigger_ = Trigger::No;
      break;
    case Trigger::No:
      break;
  }
  prev_ = std::move(up);
}

void StatementSplitter::end_statement() {
  if (content_) ready_.emplace_back(trim(std::string_view(buf_).substr(0, pos_)));
  buf_.erase(0, pos_);
  pos_ = 0;
  content_ = false;
  trigger_ = Trigger::Start;
  parens_ = 0;
  body_depth_ = 0;
  prev_.clear();
}

std::string_view take_line(std::string_view& text) {
  size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
  text.remove_prefix(line.size());
  return line;
}

std::optional<std::string_view> dot_command_line(const StatementSplitter& splitter, std::string_view line) {
  if (!splitter.between_tokens()) return std::nullopt;
  std::string_view t = trim(line);
  if (!t.starts_with(".")) return std::nullopt;
  return t;
}

std::string incomplete_sql_message(std::string_view where, StatementSplitter::Open open) {
  using Open = StatementSplitter::Open;
  std::string text = fmt::format("Error: incomplete SQL at end of {}", where);
  switch (open) {
    case Open::String: return text + ": unterminated string literal";
    case Open::QuotedName: return text + ": unterminated quoted identifier";
    case Open::DollarQuote: return text + ": unterminated dollar-quoted string";
    case Open::BlockComment: return text + ": unterminated block comment";
    case Open::TriggerBody: return text + ": trigger body without its END";
    case Open::None:
    case Open::Statement: break;
  }
  return text;
}

bool input_complete(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty() || t.front() == '.') return true;
  StatementSplitter s;
  s.feed(text);
  s.finish();
  return s.open() == StatementSplitter::Open::None;
}

}  // namespace dz::cli
