// The text form of a TSVECTOR: 'cat':1A,3 'dog':2 (weight D is not written).
// Read back by `tsvector_from_text`, which takes PostgreSQL's input form:
// lexemes quoted ('' or \' for a quote inside) or bare, each optionally
// followed by ":" and positions 1..16383, each with an optional weight
// letter A to D; the lexemes are taken as they stand (no normalising).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sql/fts/fts_error.hpp"

namespace dz {
class CancelFlag;
}

namespace dz::sql::fts {

Result<std::string, FtsError> tsvector_to_text(std::span<const uint8_t> bytes, const CancelFlag* cancel);
Result<std::vector<uint8_t>, FtsError> tsvector_from_text(std::string_view text);
// For display, which never fails: "<invalid tsvector>" for damaged bytes.
std::string tsvector_to_text_or_invalid(std::span<const uint8_t> bytes);

}  // namespace dz::sql::fts
