#include "sql/parser/convert/text_scan.hpp"

#include <cstdint>

namespace dz::sql::conv {
namespace {

bool is_ascii_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f'; }

bool is_tag_char(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
}

bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The code point at the front of `s` and its byte length (0 when malformed).
std::pair<uint32_t, size_t> decode(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  size_t len = c0 >= 0xF0 ? 4 : c0 >= 0xE0 ? 3 : c0 >= 0xC0 ? 2 : 0;
  if (len == 0 || s.size() < len) return {0, 0};
  uint32_t cp = c0 & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  return {cp, len};
}

size_t trailing_whitespace_length(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    size_t start = end - 1;
    while (start > 0 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    auto [cp, len] = decode(s.substr(start, end - start));
    if (len != end - start || !is_unicode_space(cp)) break;
    end = start;
  }
  return s.size() - end;
}

enum class ScanMode { Prepass, Split };

// The characters that may start a quoted form, a comment or a statement end.
constexpr std::string_view kSpecialStarts = "\"'$-/;";

// The end of the quoted form, dollar-quoted string or comment starting at
// `i`, or `i` itself when none starts there.
size_t skip_special(std::string_view t, size_t i, ScanMode mode) {
  size_t n = t.size();
  char ch = t[i];
  if (ch == '"' || ch == '\'') {
    size_t j = i + 1;
    while (j < n) {
      if (t[j] == ch) {
        if (j + 1 < n && t[j + 1] == ch) {
          j += 2;
          continue;
        }
        return j + 1;
      }
      ++j;
    }
    return n;
  }
  if (ch == '-' && i + 1 < n && t[i + 1] == '-') {
    size_t lf = t.find('\n', i + 2);
    return lf == std::string_view::npos ? n : lf;
  }
  if (ch == '/' && i + 1 < n && t[i + 1] == '*') {
    size_t close = t.find("*/", i + 2);
    if (close != std::string_view::npos) return close + 2;
    return n - 1 > i ? n - 1 : i + 1;
  }
  if (ch == '$') {
    size_t j = i + 1;
    while (j < n && is_tag_char(t[j])) ++j;
    if (j >= n || t[j] != '$') return i;
    std::string_view tag = t.substr(i, j + 1 - i);
    size_t close = t.find(tag, j + 1);
    if (close != std::string_view::npos) return close + tag.size();
    if (mode == ScanMode::Split) return j + 1;
    size_t resume = n + 1 >= tag.size() ? n + 1 - tag.size() : 0;
    return resume > j + 1 ? resume : j + 1;
  }
  return i;
}

// Matches `word` (lower case) at `pos` followed by white space or the end,
// and moves past the word and the white space after it.
bool take_word(std::string_view s, size_t& pos, std::string_view word) {
  if (s.size() - pos < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    char ch = s[pos + k];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    if (ch != word[k]) return false;
  }
  size_t after = pos + word.size();
  if (after < s.size() && !is_ascii_space(s[after])) return false;
  pos = after;
  while (pos < s.size() && is_ascii_space(s[pos])) ++pos;
  return true;
}

}  // namespace

size_t leading_whitespace_length(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto [cp, len] = decode(text.substr(i));
    if (len == 0 || !is_unicode_space(cp)) break;
    i += len;
  }
  return i;
}

std::string_view trim_leading_whitespace(std::string_view text) {
  return text.substr(leading_whitespace_length(text));
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  text = trim_leading_whitespace(text);
  return text.substr(0, text.size() - trailing_whitespace_length(text));
}

bool is_create_matview_text(std::string_view s) {
  size_t pos = 0;
  while (true) {
    while (pos < s.size() && is_ascii_space(s[pos])) ++pos;
    if (s.substr(pos, 2) == "--") {
      size_t lf = s.find('\n', pos + 2);
      if (lf == std::string_view::npos) return false;
      pos = lf + 1;
    } else if (s.substr(pos, 2) == "/*") {
      size_t close = s.find("*/", pos + 2);
      if (close == std::string_view::npos) return false;
      pos = close + 2;
    } else {
      break;
    }
  }
  if (!take_word(s, pos, "create")) return false;
  size_t save = pos;
  if (!(take_word(s, pos, "or") && take_word(s, pos, "replace"))) pos = save;
  if (!take_word(s, pos, "temporary")) take_word(s, pos, "temp");
  return take_word(s, pos, "materialized") && take_word(s, pos, "view");
}

size_t strip_with_no_data(std::string_view s) {
  size_t end = s.size();
  auto skip_space = [&](bool required) {
    size_t before = end;
    while (end > 0 && is_ascii_space(s[end - 1])) --end;
    return !required || end < before;
  };
  auto word = [&](std::string_view w) {
    if (end < w.size()) return false;
    for (size_t k = 0; k < w.size(); ++k) {
      char ch = s[end - w.size() + k];
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
      if (ch != w[k]) return false;
    }
    end -= w.size();
    return true;
  };
  skip_space(false);
  if (!word("data") || !skip_space(true) || !word("no") || !skip_space(true) || !word("with") ||
      !skip_space(true))
    return std::string_view::npos;
  return end;
}

PreprocessedText preprocess_sql_text(std::string_view t) {
  PreprocessedText out;
  std::string& text = out.text;
  text.reserve(t.size());
  size_t stmt_start = 0;
  auto examine = [&] {
    std::string_view stmt = std::string_view(text).substr(stmt_start);
    if (!is_create_matview_text(stmt)) return;
    size_t keep = strip_with_no_data(stmt);
    out.no_data_flags.push_back(keep != std::string_view::npos);
    if (keep != std::string_view::npos) text.resize(stmt_start + keep);
  };
  size_t i = 0;
  while (i < t.size()) {
    // Plain text up to the next character that may start a special form.
    size_t plain = t.find_first_of(kSpecialStarts, i);
    if (plain == std::string_view::npos) plain = t.size();
    if (plain != i) {
      text.append(t.substr(i, plain - i));
      i = plain;
      continue;
    }
    size_t j = skip_special(t, i, ScanMode::Prepass);
    if (j != i) {
      text.append(t.substr(i, j - i));
      i = j;
      continue;
    }
    if (t[i] == ';') {
      examine();
      text += ';';
      ++i;
      while (i < t.size() && is_ascii_space(t[i])) text += t[i++];
      stmt_start = text.size();
      continue;
    }
    text += t[i++];
  }
  if (!trim_unicode_whitespace(std::string_view(text).substr(stmt_start)).empty()) examine();
  return out;
}

std::vector<std::pair<size_t, size_t>> split_statements(std::string_view t) {
  std::vector<std::pair<size_t, size_t>> out;
  auto segment = [&](size_t b, size_t e) {
    if (!trim_unicode_whitespace(t.substr(b, e - b)).empty()) out.emplace_back(b, e);
  };
  size_t start = 0, i = 0;
  while (i < t.size()) {
    size_t plain = t.find_first_of(kSpecialStarts, i);
    if (plain == std::string_view::npos) break;
    i = plain;
    size_t j = skip_special(t, i, ScanMode::Split);
    if (j != i) {
      i = j;
      continue;
    }
    if (t[i] == ';') {
      segment(start, i);
      start = i + 1;
    }
    ++i;
  }
  segment(start, t.size());
  return out;
}

}  // namespace dz::sql::conv
