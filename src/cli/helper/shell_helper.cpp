#include "cli/helper/shell_helper.hpp"

#include "cli/repl/statement_splitter.hpp"
#include "cli/startup/text.hpp"

namespace dz::cli {

namespace {

constexpr std::string_view kDotStyle = "\x1b[1m\x1b[33m", kDotEnd = "\x1b[39m\x1b[0m";
constexpr std::string_view kKeywordStyle = "\x1b[1m\x1b[34m", kKeywordEnd = "\x1b[39m\x1b[0m";
constexpr std::string_view kStringStyle = "\x1b[32m", kNumberStyle = "\x1b[36m", kColorEnd = "\x1b[39m";

bool is_keyword(std::string_view word) {
  for (auto k : kSqlKeywords) {
    if (k.size() != word.size()) continue;
    bool eq = true;
    for (size_t i = 0; i < k.size() && eq; ++i) {
      char c = word[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      eq = c == k[i];
    }
    if (eq) return true;
  }
  return false;
}

}  // namespace

bool ShellHelper::inside_quotes(std::string_view line, size_t cursor) {
  StatementSplitter splitter;
  splitter.feed(line.substr(0, cursor));
  switch (splitter.open()) {
    case StatementSplitter::Open::String:
    case StatementSplitter::Open::QuotedName:
    case StatementSplitter::Open::DollarQuote:
    case StatementSplitter::Open::BlockComment: return true;
    default: return false;
  }
}

Completion ShellHelper::complete(std::string_view line, size_t cursor) const {
  Completion out;
  if (cursor == 0 || inside_quotes(line, cursor)) return out;
  if (line[0] == '.') {
    std::string prefix = ascii_lower(line.substr(0, cursor));
    for (auto name : kDotCommandNames)
      if (name.starts_with(prefix)) out.candidates.push_back({std::string(name), std::string(name)});
    return out;
  }
  size_t start = cursor;
  while (start > 0) {
    size_t p = previous_boundary(line, start);
    size_t len = 0;
    if (!is_word_char(decode_at(line, p, len))) break;
    start = p;
  }
  out.start = start;
  std::string_view word = line.substr(start, cursor - start);
  if (word.empty()) return out;
  std::string upper = ascii_upper(word), lower = ascii_lower(word);
  bool lower_first = word[0] >= 'a' && word[0] <= 'z';
  for (auto k : kSqlKeywords)
    if (k.size() >= word.size() && k.starts_with(upper))
      out.candidates.push_back({std::string(k), lower_first ? ascii_lower(k) : std::string(k)});
  for (const auto& t : table_names)
    if (t.size() >= word.size() && ascii_lower(t).starts_with(lower)) out.candidates.push_back({t, t});
  for (const auto& c : column_names) {
    if (c.size() < word.size() || !ascii_lower(c).starts_with(lower)) continue;
    bool dup = false;
    for (const auto& cand : out.candidates) dup = dup || cand.replacement == c;
    if (!dup) out.candidates.push_back({c, c});
  }
  return out;
}

std::optional<std::string> ShellHelper::hint(std::string_view line, size_t cursor,
                                             const std::vector<std::string>& history, size_t position) {
  if (line.empty() || cursor < line.size()) return std::nullopt;
  size_t i = position >= history.size() ? history.size() : position + 1;
  while (i > 0) {
    --i;
    const std::string& entry = history[i];
    if (entry.starts_with(line)) {
      if (entry.size() == line.size()) return std::nullopt;
      return entry.substr(line.size());
    }
  }
  return std::nullopt;
}

std::string ShellHelper::highlight(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 64);
  if (!line.empty() && line[0] == '.') {
    out += kDotStyle;
    out += line;
    out += kDotEnd;
    return out;
  }
  size_t i = 0;
  while (i < line.size()) {
    size_t len = 0;
    char32_t c = decode_at(line, i, len);
    if (c == U'\'') {
      size_t close = line.find('\'', i + 1);
      size_t end = close == std::string_view::npos ? line.size() : close + 1;
      out += kStringStyle;
      out += line.substr(i, end - i);
      out += kColorEnd;
      i = end;
    } else if (c >= U'0' && c <= U'9') {
      size_t end = i;
      while (end < line.size() && ((line[end] >= '0' && line[end] <= '9') || line[end] == '.')) ++end;
      out += kNumberStyle;
      out += line.substr(i, end - i);
      out += kColorEnd;
      i = end;
    } else if (is_word_start(c)) {
      size_t end = i + len;
      while (end < line.size()) {
        size_t l2 = 0;
        if (!is_word_char(decode_at(line, end, l2))) break;
        end += l2;
      }
      std::string_view word = line.substr(i, end - i);
      if (is_keyword(word)) {
        out += kKeywordStyle;
        out += word;
        out += kKeywordEnd;
      } else {
        out += word;
      }
      i = end;
    } else {
      out += line.substr(i, len);
      i += len;
    }
  }
  return out;
}

ValidationVerdict ShellHelper::validate(std::string_view text) {
  return input_complete(text) ? ValidationVerdict::Complete : ValidationVerdict::Incomplete;
}

}  // namespace dz::cli
