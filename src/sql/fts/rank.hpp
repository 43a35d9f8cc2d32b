// Relevance of a document to a query (ts_rank, ts_rank_cd) and the marking
// of query words in a document (ts_headline).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sql/fts/fts_error.hpp"

namespace dz {
class CancelFlag;
}

namespace dz::sql::fts {

// A position word weighs 0.1, 0.2, 0.4 or 1.0 by its weight D, C, B or A.

// Normalization bits 1, 2, 8, 16 and 32 applied in that order; L is the
// number of position words of the vector, N its number of lexemes.
double normalize_rank(double r, int64_t normalization, uint64_t length, uint64_t lexemes);

Result<double, FtsError> fts_rank_bytes(std::span<const uint8_t> vector, std::span<const uint8_t> query,
                                        int64_t normalization, const CancelFlag* cancel);
Result<double, FtsError> fts_rank_cd_bytes(std::span<const uint8_t> vector, std::span<const uint8_t> query,
                                           int64_t normalization, const CancelFlag* cancel);
// The whole document with every word of the query's positive leaves wrapped
// in <b>...</b>.
Result<std::string, FtsError> fts_headline_text(bool english, std::string_view document,
                                                std::span<const uint8_t> query, const CancelFlag* cancel);

}  // namespace dz::sql::fts
