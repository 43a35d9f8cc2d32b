// The UTF-8 check skips ASCII a word at a time, then byte by byte in the
// tail and between sequences: every road must name the offset a plain
// decoder of one code point at a time names, with the same description.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "json/utf8.hpp"

namespace dz::json {
namespace {

// A decoder that reads one code point at a time and checks its value: the
// first offset where no valid sequence starts, and whether the text ends
// inside a sequence that is valid so far.
struct OracleFault {
  size_t offset;
  bool incomplete;
};

std::optional<OracleFault> oracle(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t lead = static_cast<uint8_t>(s[i]);
    size_t extra;
    uint32_t cp;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;
      cp = lead & 0x07;
    } else {
      return OracleFault{i, false};
    }
    for (size_t k = 1; k <= extra; ++k) {
      if (i + k >= s.size()) {
        // Valid so far when some continuation bytes would complete it.
        for (const uint8_t fill : {0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF}) {
          std::string completed = s.substr(i);
          while (completed.size() < extra + 1) completed += static_cast<char>(fill);
          if (!oracle(completed)) return OracleFault{i, true};
        }
        return OracleFault{i, false};
      }
      const uint8_t c = static_cast<uint8_t>(s[i + k]);
      if ((c & 0xC0) != 0x80) return OracleFault{i, false};
      cp = (cp << 6) | (c & 0x3F);
    }
    const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return OracleFault{i, false};
    i += extra + 1;
  }
  return std::nullopt;
}

// Seeded strings of every short length, mostly ASCII with valid and broken
// sequences placed anywhere (in the words, the tail, the last bytes).
TEST(Utf8Check, OffsetsMatchAPlainDecoder) {
  std::mt19937_64 rng(60);
  const std::string pieces[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xc0\xaf", "\xed\xa0\x80",
                                "\xf4\x90\x80\x80", "\xe0\x80\xaf", "\xff", "\x80", "\xc3", "\xe2\x82", "\xf0\x9f\x98"};
  for (int iter = 0; iter < 20000; ++iter) {
    std::string s;
    const size_t n = rng() % 40;
    while (s.size() < n) {
      if (rng() % 8 == 0) {
        s += pieces[rng() % std::size(pieces)];
      } else {
        s += static_cast<char>(0x20 + rng() % 0x5F);
      }
    }
    const std::optional<OracleFault> want = oracle(s);
    const std::optional<size_t> got = utf8_error_offset(s);
    ASSERT_EQ(got.has_value(), want.has_value()) << iter;
    if (!want) continue;
    ASSERT_EQ(*got, want->offset) << iter;
    const std::string description = std::string(want->incomplete ? "incomplete utf-8 byte sequence"
                                                                  : "invalid utf-8 sequence") +
                                    " starting at byte " + std::to_string(want->offset);
    ASSERT_EQ(utf8_error_description(s, *got), description) << iter;
  }
}

}  // namespace
}  // namespace dz::json
