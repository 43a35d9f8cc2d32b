// Word segmentation by the default word-boundary rules of Unicode (UAX #29),
// written over the character properties of the Unicode library. The library's
// own word iterator adds dictionary rules for CJK and Thai, which the stored
// lexemes must not depend on.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace dz::sql::fts {

struct Segment {
  uint32_t begin;  // byte offsets into the segmented text
  uint32_t end;
};

// Splits a UTF-8 text into the segments between consecutive word boundaries,
// in order; together they cover the whole text.
std::vector<Segment> segment_words(std::string_view text);

// Boundary positions, in code points, of a code-point sequence: index i is
// true when there is a boundary before code point i (0 and n always are).
std::vector<bool> word_boundaries(const std::vector<char32_t>& code_points);

}  // namespace dz::sql::fts
