#include "sql/parser/debug_escape.hpp"

#include <cstdio>

namespace dz::sql {
namespace {

void append_unicode_escape(std::string& out, char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
  out += buf;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes
// are not valid UTF-8.
size_t decode(std::string_view s, size_t i, char32_t& c) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = b(i);
  size_t len = b0 < 0xC2 ? 0 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : b0 < 0xF5 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  c = b0 & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b(i + k) & 0x3F);
  }
  if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c <= 0xDFFF))
    return 0;
  return len;
}

}  // namespace

void append_debug_string(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto ch = static_cast<unsigned char>(s[i]);
    if (ch < 0x80) {
      switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\0': out += "\\0"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default:
          if (ch < 0x20 || ch == 0x7F) {
            append_unicode_escape(out, ch);
          } else {
            out += static_cast<char>(ch);
          }
      }
      ++i;
      continue;
    }
    char32_t c = 0;
    size_t len = decode(s, i, c);
    if (len == 0) {
      // Not UTF-8 (the tree holds UTF-8 text, so only damaged input gets
      // here): the byte shows as the escape of U+FFFD, keeping the
      // rendering valid UTF-8.
      append_unicode_escape(out, 0xFFFD);
      ++i;
      continue;
    }
    if (debug_escapes_code_point(c)) {
      append_unicode_escape(out, c);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

}  // namespace dz::sql
