#include "sql/fts/unicode_text.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unicode/uvernum.h>

#include "sql/fts/fts_steps.hpp"

// Lexemes are stored: their normalisation, case mapping and word boundaries
// must not drift with the Unicode tables underneath. ICU 72 is Unicode 15.0.
#if U_ICU_VERSION_MAJOR_NUM != 72
#error "text search needs ICU 72 (Unicode 15.0): stored lexemes depend on its tables"
#endif

namespace dz::sql::fts {
namespace {

const icu::Normalizer2& nfkc() {
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
    // The data is compiled into libicudata: a failure means a broken install.
    if (U_FAILURE(status) || n == nullptr) std::abort();
    return n;
  }();
  return *instance;
}

void normalize_piece(std::string_view piece, std::string& out) {
  UErrorCode status = U_ZERO_ERROR;
  icu::StringByteSink<std::string> sink(&out);
  nfkc().normalizeUTF8(0, icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size())), sink,
                       nullptr, status);
  if (U_FAILURE(status)) std::abort();
}

constexpr size_t kPieceCodePoints = 256;

}  // namespace

Result<std::string, FtsError> nfkc_normalize(std::string_view text, FtsSteps& steps) {
  std::string out;
  out.reserve(text.size());
  DZ_CHECK(steps.check());
  if (is_ascii(text)) {  // NFKC leaves ASCII unchanged
    out.assign(text);
    return out;
  }
  const icu::Normalizer2& n = nfkc();
  const char* s = text.data();
  const int32_t len = static_cast<int32_t>(text.size());
  int32_t start = 0;
  while (start < len) {
    // Walk at least kPieceCodePoints code points, then on to the next
    // code point that starts a normalisation unit (or the end).
    int32_t i = start;
    size_t walked = 0;
    while (i < len) {
      int32_t at = i;
      UChar32 c;
      U8_NEXT(s, i, len, c);
      if (walked >= kPieceCodePoints && c >= 0 && n.hasBoundaryBefore(c)) {
        i = at;
        break;
      }
      ++walked;
    }
    if (start != 0) DZ_CHECK(steps.check());
    normalize_piece(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)), out);
    start = i;
  }
  return out;
}

std::string lower_full(std::string_view text) {
  std::string out;
  if (is_ascii(text)) {
    out.resize(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    return out;
  }
  out.reserve(text.size());
  UErrorCode status = U_ZERO_ERROR;
  icu::StringByteSink<std::string> sink(&out);
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                            sink, nullptr, status);
  if (U_FAILURE(status)) std::abort();
  return out;
}

std::string nfkc_lower_word(std::string_view word) {
  FtsSteps no_flag(nullptr);
  std::string normalized = *nfkc_normalize(word, no_flag);  // cannot fail without a flag
  return lower_full(normalized);
}

bool is_letter_or_digit(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool has_letter_or_digit(std::string_view text) {
  const char* s = text.data();
  const int32_t len = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(s, i, len, c);
    if (c >= 0 && is_letter_or_digit(static_cast<char32_t>(c))) return true;
  }
  return false;
}

}  // namespace dz::sql::fts
