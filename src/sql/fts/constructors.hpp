// Text to TSVECTOR and TSQUERY bytes: the work behind to_tsvector,
// to_tsquery, plainto_tsquery, phraseto_tsquery and websearch_to_tsquery.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sql/fts/fts_error.hpp"

namespace dz {
class CancelFlag;
}

namespace dz::sql::fts {

using Bytes = std::vector<uint8_t>;

Result<Bytes, FtsError> to_tsvector_bytes(bool english, std::string_view text, const CancelFlag* cancel);
Result<Bytes, FtsError> to_tsquery_bytes(bool english, std::string_view text, const CancelFlag* cancel);
Result<Bytes, FtsError> plainto_tsquery_bytes(bool english, std::string_view text, const CancelFlag* cancel);
Result<Bytes, FtsError> phraseto_tsquery_bytes(bool english, std::string_view text, const CancelFlag* cancel);
Result<Bytes, FtsError> websearch_to_tsquery_bytes(bool english, std::string_view text, const CancelFlag* cancel);

}  // namespace dz::sql::fts
