// The few Unicode facts the path language needs: White_Space for trimming
// and the code points whose lower case is an ASCII letter for keywords.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace dz::jsonpath {

// Decodes the UTF-8 character at `i` (a malformed byte reads as itself).
inline uint32_t decode_utf8(std::string_view s, size_t i, size_t* len) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (i + n > s.size()) n = 1;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) n = 1;
  }
  *len = n;
  if (n == 1) return c;
  uint32_t cp = c & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (b(i + k) & 0x3F);
  return cp;
}

inline bool is_unicode_space(uint32_t cp) {
  return (cp >= 9 && cp <= 13) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Removes Unicode White_Space from both ends.
inline std::string_view trim_unicode_space(std::string_view s) {
  for (;;) {
    if (s.empty()) return s;
    size_t len = 0;
    if (!is_unicode_space(decode_utf8(s, 0, &len))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    size_t len = 0;
    const uint32_t cp = decode_utf8(s, start, &len);
    if (start + len != s.size() || !is_unicode_space(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

inline std::string_view trim_unicode_space_end(std::string_view s) {
  const std::string_view t = trim_unicode_space(s);
  if (t.empty()) return t;
  return s.substr(0, static_cast<size_t>(t.data() - s.data()) + t.size());
}

// The simple lower case of a code point when it is an ASCII letter, else 0.
inline char ascii_lower_of(uint32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return static_cast<char>(cp + 32);
  if (cp >= 'a' && cp <= 'z') return static_cast<char>(cp);
  if (cp == 0x130) return 'i';   // LATIN CAPITAL LETTER I WITH DOT ABOVE
  if (cp == 0x212A) return 'k';  // KELVIN SIGN
  return 0;
}

}  // namespace dz::jsonpath
