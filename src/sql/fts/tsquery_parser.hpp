// The to_tsquery text grammar: | & ! <-> <N> ( ) 'quoted' word[:*ABCD].
// Lexemes are kept exactly as written; normalisation is a later stage.
#pragma once

#include <string_view>

#include "base/result.hpp"
#include "sql/fts/fts_error.hpp"
#include "sql/fts/tsquery.hpp"

namespace dz::sql::fts {

Result<TsQueryNode::Ptr, FtsError> parse_tsquery(std::string_view text, const CancelFlag* cancel);

}  // namespace dz::sql::fts
