// The positions of one tsquery lexeme operand in a tsvector, for phrase
// matching and ranking.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

// One lexeme entry of a tsvector as the evaluation passes it: the lexeme's
// bytes and its 16-bit position words in stored order (position in the low
// 14 bits, weight code in the top two: 3 = A ... 0 = D). Entries are ordered
// by lexeme bytes, a prefix first.
struct TsLexemeView {
  std::string_view lexeme;
  std::span<const uint16_t> positions;
};

// Appends the entry's words that the weight mask admits (bit w admits weight
// code w; 0 admits all). Each word examined is a counted step: before it the
// flag is tested when `steps` is a multiple of 256.
Result<void, SqlError> collect_lexeme_positions(std::span<const uint16_t> positions, uint8_t weight_mask,
                                                const CancelFlag* flag, uint64_t& steps, std::vector<uint16_t>& out);

// Exact operand: the admitted words of the equal lexeme in stored order (an
// empty list when absent). Prefix operand: the admitted words of every lexeme
// that begins with the operand, sorted by position then weight, adjacent
// duplicates removed. Fails only with the interrupted error.
Result<std::vector<uint16_t>, SqlError> tsvector_lexeme_positions(std::span<const TsLexemeView> entries,
                                                                  std::string_view lexeme, uint8_t weight_mask,
                                                                  bool prefix, const CancelFlag* flag,
                                                                  uint64_t& steps);

// The same routine under the name the sorting services give it.
inline Result<std::vector<uint16_t>, SqlError> sort_by_key_then_permute_fts(std::span<const TsLexemeView> entries,
                                                                            std::string_view term,
                                                                            uint8_t weight_mask, bool prefix,
                                                                            const CancelFlag* flag, uint64_t& steps) {
  return tsvector_lexeme_positions(entries, term, weight_mask, prefix, flag, steps);
}

}  // namespace dz::sql
