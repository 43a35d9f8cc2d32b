#include "cli/startup/text.hpp"

#include <unicode/uchar.h>

#include "base/utf8.hpp"

namespace dz::cli {

char32_t decode_at(std::string_view s, size_t i, size_t& len) {
  size_t bad = 0;
  size_t n = utf8_sequence_length(s, i, bad);
  if (n == 0) {
    len = 1;
    return 0xFFFD;
  }
  len = n;
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  switch (n) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    case 3: return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    default: return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
  }
}

size_t previous_boundary(std::string_view s, size_t i) {
  if (i == 0) return 0;
  size_t j = i - 1;
  while (j > 0 && (static_cast<uint8_t>(s[j]) & 0xC0) == 0x80 && i - j < 4) --j;
  size_t len = 0;
  decode_at(s, j, len);
  return j + len == i ? j : i - 1;
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool is_word_start(char32_t c) { return c == U'_' || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_word_char(char32_t c) {
  if (is_word_start(c)) return true;
  int8_t cat = u_charType(static_cast<UChar32>(c));
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

std::string_view trim(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t len = 0;
    char32_t c = decode_at(s, b, len);
    if (!is_white_space(c)) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    size_t p = previous_boundary(s, e);
    size_t len = 0;
    char32_t c = decode_at(s, p, len);
    if (!is_white_space(c)) break;
    e = p;
  }
  return s.substr(b, e - b);
}

std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t len = 0;
    char32_t c = decode_at(s, i, len);
    if (is_white_space(c)) {
      if (start != std::string_view::npos) words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

std::vector<std::string> split_arguments(std::string_view s) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 0;
    if (is_white_space(decode_at(s, i, len))) {
      i += len;
      continue;
    }
    std::string word;
    if (s[i] == '"' || s[i] == '\'') {
      const char quote = s[i++];
      while (i < s.size()) {
        if (s[i] != quote) {
          word += s[i++];
        } else if (i + 1 < s.size() && s[i + 1] == quote) {
          word += quote;
          i += 2;
        } else {
          ++i;
          break;
        }
      }
    } else {
      while (i < s.size() && !is_white_space(decode_at(s, i, len))) {
        word.append(s.substr(i, len));
        i += len;
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

int code_point_width(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return 0;
  UChar32 u = static_cast<UChar32>(c);
  int8_t cat = u_charType(u);
  if (cat == U_NON_SPACING_MARK || cat == U_ENCLOSING_MARK || cat == U_FORMAT_CHAR) return 0;
  if (c == 0x200B) return 0;
  int ea = u_getIntPropertyValue(u, UCHAR_EAST_ASIAN_WIDTH);
  if (ea == U_EA_WIDE || ea == U_EA_FULLWIDTH) return 2;
  return 1;
}

size_t display_width(std::string_view s) {
  size_t w = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    char32_t c = decode_at(s, i, len);
    w += static_cast<size_t>(code_point_width(c));
    i += len;
  }
  return w;
}

std::string ascii_lower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

std::string ascii_upper(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

}  // namespace dz::cli
