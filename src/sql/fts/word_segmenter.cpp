#include "sql/fts/word_segmenter.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>

namespace dz::sql::fts {
namespace {

// The word-break classes the rules distinguish.
enum Wb : uint8_t {
  kOther,
  kCR,
  kLF,
  kNewline,
  kExtend,
  kZWJ,
  kRegionalIndicator,
  kFormat,
  kKatakana,
  kHebrewLetter,
  kALetter,
  kSingleQuote,
  kDoubleQuote,
  kMidNumLet,
  kMidLetter,
  kMidNum,
  kNumeric,
  kExtendNumLet,
  kWSegSpace,
};

Wb classify_icu(UChar32 c) {
  switch (u_getIntPropertyValue(c, UCHAR_WORD_BREAK)) {
    case U_WB_CR: return kCR;
    case U_WB_LF: return kLF;
    case U_WB_NEWLINE: return kNewline;
    case U_WB_EXTEND: return kExtend;
    case U_WB_ZWJ: return kZWJ;
    case U_WB_REGIONAL_INDICATOR: return kRegionalIndicator;
    case U_WB_FORMAT: return kFormat;
    case U_WB_KATAKANA: return kKatakana;
    case U_WB_HEBREW_LETTER: return kHebrewLetter;
    case U_WB_ALETTER: return kALetter;
    case U_WB_SINGLE_QUOTE: return kSingleQuote;
    case U_WB_DOUBLE_QUOTE: return kDoubleQuote;
    case U_WB_MIDNUMLET: return kMidNumLet;
    case U_WB_MIDLETTER: return kMidLetter;
    case U_WB_MIDNUM: return kMidNum;
    case U_WB_NUMERIC: return kNumeric;
    case U_WB_EXTENDNUMLET: return kExtendNumLet;
    case U_WB_WSEGSPACE: return kWSegSpace;
    default: return kOther;
  }
}

const std::array<Wb, 128>& ascii_classes() {
  static const std::array<Wb, 128> table = [] {
    std::array<Wb, 128> t{};
    for (UChar32 c = 0; c < 128; ++c) t[static_cast<size_t>(c)] = classify_icu(c);
    return t;
  }();
  return table;
}

Wb classify(char32_t c) {
  if (c < 128) return ascii_classes()[c];
  return classify_icu(static_cast<UChar32>(c));
}

bool is_ignorable(Wb w) { return w == kExtend || w == kFormat || w == kZWJ; }
bool is_ahletter(Wb w) { return w == kALetter || w == kHebrewLetter; }
bool is_midnumletq(Wb w) { return w == kMidNumLet || w == kSingleQuote; }
bool is_newline(Wb w) { return w == kCR || w == kLF || w == kNewline; }

// The rules, applied to the classes of a code-point sequence.
class BoundaryRules {
 public:
  BoundaryRules(const std::vector<Wb>& cls, const std::vector<char32_t>& cps) : c_(cls), cp_(cps) {}

  // Whether there is a boundary between code points i-1 and i (0 < i < n).
  bool is_break(size_t i) const {
    const Wb prev = c_[i - 1], cur = c_[i];
    if (prev == kCR && cur == kLF) return false;                       // WB3
    if (is_newline(prev) || is_newline(cur)) return true;              // WB3a, WB3b
    if (prev == kZWJ && u_hasBinaryProperty(static_cast<UChar32>(cp_[i]), UCHAR_EXTENDED_PICTOGRAPHIC))
      return false;                                                    // WB3c
    if (prev == kWSegSpace && cur == kWSegSpace) return false;         // WB3d
    if (is_ignorable(cur)) return false;                               // WB4
    // Left context with Extend, Format and ZWJ absorbed into what precedes
    // them (not after the start of text or a line break).
    long a = skip_back(static_cast<long>(i) - 1);
    if (a < 0 || is_newline(c_[a])) return true;  // the ignorable stands alone: WB999
    const Wb left = c_[a];
    const long b = skip_back(a - 1);
    const Wb left2 = b >= 0 ? c_[b] : kOther;
    const long j = skip_forward(i + 1);
    const Wb right2 = j >= 0 ? c_[j] : kOther;

    if (is_ahletter(left) && is_ahletter(cur)) return false;                                      // WB5
    if (is_ahletter(left) && (cur == kMidLetter || is_midnumletq(cur)) && is_ahletter(right2)) return false;  // WB6
    if (is_ahletter(left2) && (left == kMidLetter || is_midnumletq(left)) && is_ahletter(cur)) return false;  // WB7
    if (left == kHebrewLetter && cur == kSingleQuote) return false;                               // WB7a
    if (left == kHebrewLetter && cur == kDoubleQuote && right2 == kHebrewLetter) return false;   // WB7b
    if (left2 == kHebrewLetter && left == kDoubleQuote && cur == kHebrewLetter) return false;    // WB7c
    if (left == kNumeric && cur == kNumeric) return false;                                        // WB8
    if (is_ahletter(left) && cur == kNumeric) return false;                                       // WB9
    if (left == kNumeric && is_ahletter(cur)) return false;                                       // WB10
    if (left2 == kNumeric && (left == kMidNum || is_midnumletq(left)) && cur == kNumeric) return false;   // WB11
    if (left == kNumeric && (cur == kMidNum || is_midnumletq(cur)) && right2 == kNumeric) return false;   // WB12
    if (left == kKatakana && cur == kKatakana) return false;                                      // WB13
    if ((is_ahletter(left) || left == kNumeric || left == kKatakana || left == kExtendNumLet) &&
        cur == kExtendNumLet)
      return false;                                                                               // WB13a
    if (left == kExtendNumLet && (is_ahletter(cur) || cur == kNumeric || cur == kKatakana)) return false;  // WB13b
    if (left == kRegionalIndicator && cur == kRegionalIndicator) {                                // WB15, WB16
      size_t run = 0;
      for (long k = a; k >= 0; k = skip_back(k - 1)) {
        if (c_[k] != kRegionalIndicator) break;
        ++run;
      }
      if (run % 2 == 1) return false;
    }
    return true;  // WB999
  }

 private:
  // The nearest index at or before k whose class is not ignorable, or -1.
  long skip_back(long k) const {
    while (k >= 0 && is_ignorable(c_[k])) --k;
    return k;
  }
  // The nearest index at or after k whose class is not ignorable, or -1.
  long skip_forward(size_t k) const {
    while (k < c_.size() && is_ignorable(c_[k])) ++k;
    return k < c_.size() ? static_cast<long>(k) : -1;
  }

  const std::vector<Wb>& c_;
  const std::vector<char32_t>& cp_;
};

}  // namespace

std::vector<bool> word_boundaries(const std::vector<char32_t>& code_points) {
  const size_t n = code_points.size();
  std::vector<Wb> cls(n);
  for (size_t i = 0; i < n; ++i) cls[i] = classify(code_points[i]);
  std::vector<bool> out(n + 1, false);
  out[0] = true;
  out[n] = true;
  BoundaryRules rules(cls, code_points);
  for (size_t i = 1; i < n; ++i) out[i] = rules.is_break(i);
  return out;
}

std::vector<Segment> segment_words(std::string_view text) {
  std::vector<Segment> segments;
  if (text.empty()) return segments;
  std::vector<char32_t> cps;
  std::vector<uint32_t> offsets;
  cps.reserve(text.size());
  offsets.reserve(text.size() + 1);
  const char* s = text.data();
  const int32_t len = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < len) {
    offsets.push_back(static_cast<uint32_t>(i));
    UChar32 c;
    U8_NEXT(s, i, len, c);
    cps.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  offsets.push_back(static_cast<uint32_t>(len));
  std::vector<bool> bounds = word_boundaries(cps);
  uint32_t start = 0;
  for (size_t k = 1; k <= cps.size(); ++k) {
    if (bounds[k]) {
      segments.push_back({offsets[start], offsets[k]});
      start = static_cast<uint32_t>(k);
    }
  }
  return segments;
}

}  // namespace dz::sql::fts
