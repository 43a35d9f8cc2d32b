// Limits shared by the stored text-search formats.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dz::sql::fts {

inline constexpr size_t FTS_MAX_LEXEME_BYTES = 65535;
// Largest position a TSVECTOR stores (14 bits); the tokenizer counts one past
// it to mark positions that could not be stored.
inline constexpr uint16_t FTS_MAX_POSITION = 16383;
inline constexpr uint16_t FTS_OVERFLOW_POSITION = 16384;
inline constexpr size_t FTS_MAX_POSITIONS_PER_LEXEME = 255;

inline constexpr size_t TSQUERY_MAX_NODES = 4096;
inline constexpr size_t TSQUERY_MAX_DEPTH = 64;
inline constexpr uint16_t TSQUERY_MAX_PHRASE_DISTANCE = 16383;

// A position word: low 14 bits the position, top 2 bits the weight code
// (3 = A, 2 = B, 1 = C, 0 = D).
inline constexpr uint16_t word_position(uint16_t word) { return word & 0x3FFF; }
inline constexpr uint8_t word_weight(uint16_t word) { return static_cast<uint8_t>(word >> 14); }
inline constexpr uint16_t make_word(uint16_t position, uint8_t weight) {
  return static_cast<uint16_t>(position | (weight << 14));
}
// Order of words within a lexeme: by position, then by weight code.
inline constexpr uint16_t word_order_key(uint16_t word) {
  return static_cast<uint16_t>((word_position(word) << 2) | word_weight(word));
}

}  // namespace dz::sql::fts
