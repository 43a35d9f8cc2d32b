// Operations that rebuild a TSVECTOR from others: ||, strip and setweight.
// Each works on TSVECTOR bytes and returns new bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.hpp"
#include "sql/fts/fts_error.hpp"

namespace dz {
class CancelFlag;
}

namespace dz::sql::fts {

// Merges the lexemes of both operands (right positions not shifted). The
// result keeps the overflow flag of either input: a vector that lost
// positions must keep refusing phrase queries after concatenation.
Result<std::vector<uint8_t>, FtsError> tsvector_concat_bytes(std::span<const uint8_t> left,
                                                             std::span<const uint8_t> right,
                                                             const CancelFlag* cancel);
// Same lexemes, no positions, flags 0.
Result<std::vector<uint8_t>, FtsError> tsvector_strip_bytes(std::span<const uint8_t> bytes, const CancelFlag* cancel);
// Every word gets weight code `weight`; the overflow flag is kept.
Result<std::vector<uint8_t>, FtsError> fts_setweight_all_bytes(std::span<const uint8_t> bytes, uint8_t weight,
                                                               const CancelFlag* cancel);
// Only the words of the listed lexemes (exact bytes) get `weight`.
Result<std::vector<uint8_t>, FtsError> fts_setweight_lexemes_bytes(
    std::span<const uint8_t> bytes, uint8_t weight, const std::unordered_set<std::string_view>& lexemes,
    const CancelFlag* cancel);

// The weight code of a setweight letter argument: one byte a-d or A-D;
// otherwise "unrecognized weight: {}" with the first byte's value (0 if empty).
Result<uint8_t, FtsError> parse_weight_letter(std::string_view text);

}  // namespace dz::sql::fts
