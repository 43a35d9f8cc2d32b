#include "base/utf8.hpp"

#include "base/le.hpp"

namespace dz {

namespace {

// The allowed range of the byte after a lead byte; later bytes are 80..BF.
struct Lead {
  size_t need;  // continuation bytes, 0 for an invalid lead
  uint8_t lo, hi;
};

Lead lead_of(uint8_t c) {
  if (c >= 0xC2 && c <= 0xDF) return {1, 0x80, 0xBF};
  if (c == 0xE0) return {2, 0xA0, 0xBF};  // no overlong forms
  if (c == 0xED) return {2, 0x80, 0x9F};  // no surrogates
  if (c >= 0xE1 && c <= 0xEF) return {2, 0x80, 0xBF};
  if (c == 0xF0) return {3, 0x90, 0xBF};  // no overlong forms
  if (c == 0xF4) return {3, 0x80, 0x8F};  // nothing above U+10FFFF
  if (c >= 0xF1 && c <= 0xF3) return {3, 0x80, 0xBF};
  return {0, 0, 0};
}

}  // namespace

size_t utf8_sequence_length(std::string_view s, size_t i, size_t& bad) {
  const auto c = static_cast<uint8_t>(s[i]);
  bad = 1;
  if (c < 0x80) return 1;
  const Lead lead = lead_of(c);
  if (lead.need == 0) return 0;
  for (size_t k = 1; k <= lead.need; ++k) {
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<uint8_t>(s[i + k]);
    const uint8_t lo = k == 1 ? lead.lo : 0x80, hi = k == 1 ? lead.hi : 0xBF;
    if (b < lo || b > hi) return 0;
    bad = k + 1;
  }
  return lead.need + 1;
}

bool utf8_valid(const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    // ASCII runs are the common case: skip them a word at a time.
    while (i + 8 <= n && (load_u64(s + i) & 0x8080808080808080ULL) == 0) i += 8;
    if (i >= n) break;
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    size_t bad;
    const size_t len =
        utf8_sequence_length(std::string_view(reinterpret_cast<const char*>(s), n), i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void append_utf8_lossy(std::string& out, std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad;
    const size_t len = utf8_sequence_length(bytes, i, bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes, i, len);
      i += len;
    }
  }
}

}  // namespace dz
