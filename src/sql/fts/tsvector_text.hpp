// The text form of a TSVECTOR: 'cat':1A,3 'dog':2 (weight D is not written).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/result.hpp"
#include "sql/fts/fts_error.hpp"

namespace dz {
class CancelFlag;
}

namespace dz::sql::fts {

Result<std::string, FtsError> tsvector_to_text(std::span<const uint8_t> bytes, const CancelFlag* cancel);
// For display, which never fails: "<invalid tsvector>" for damaged bytes.
std::string tsvector_to_text_or_invalid(std::span<const uint8_t> bytes);

}  // namespace dz::sql::fts
