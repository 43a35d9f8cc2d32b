#include "json/utf8.hpp"

#include <cstdint>

namespace dz::json {

namespace {

// The length of the valid sequence at `i`, 0 when invalid, or -1 when the
// text ends before a sequence that is valid so far is complete.
int sequence_length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t lead = b(i);
  if (lead < 0x80) return 1;
  int extra;
  uint8_t lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (int k = 1; k <= extra; ++k) {
    if (i + static_cast<size_t>(k) >= s.size()) return -1;
    uint8_t c = b(i + static_cast<size_t>(k));
    if (c < lo || c > hi) return 0;
    lo = 0x80;
    hi = 0xBF;
  }
  return extra + 1;
}

}  // namespace

std::optional<size_t> utf8_error_offset(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII are the common case: skip them eight bytes at a time.
    while (i + 8 <= bytes.size()) {
      uint64_t w;
      __builtin_memcpy(&w, bytes.data() + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= bytes.size()) break;
    // The tail shorter than a word is mostly ASCII too (short strings are
    // all tail): such a byte needs no sequence decoding.
    if (static_cast<uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    int n = sequence_length(bytes, i);
    if (n <= 0) return i;
    i += static_cast<size_t>(n);
  }
  return std::nullopt;
}

std::string utf8_error_description(std::string_view bytes, size_t offset) {
  bool incomplete = offset < bytes.size() && sequence_length(bytes, offset) < 0;
  return std::string(incomplete ? "incomplete utf-8 byte sequence" : "invalid utf-8 sequence") +
         " starting at byte " + std::to_string(offset);
}

}  // namespace dz::json
