// Unicode services of the tokenizer: NFKC normalisation, full lower-casing
// (root locale, final sigma included) and the letter-or-digit test.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sql/fts/fts_error.hpp"

namespace dz::sql::fts {

class FtsSteps;

// NFKC of `text`. The text is cut into pieces of about 256 code points at
// normalisation boundaries, so the result equals a one-piece normalisation;
// the flag is polled before each piece.
Result<std::string, FtsError> nfkc_normalize(std::string_view text, FtsSteps& steps);

// Full Unicode lower-case mapping in the root locale.
std::string lower_full(std::string_view text);

// NFKC then lower case, without polling (one word).
std::string nfkc_lower_word(std::string_view word);

// Alphabetic, or general category Nd, Nl or No.
bool is_letter_or_digit(char32_t c);
// Whether a UTF-8 text holds at least one letter or digit.
bool has_letter_or_digit(std::string_view text);

inline bool is_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace dz::sql::fts
