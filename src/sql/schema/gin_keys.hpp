// The GIN keys of a JSON or JSONB value as the posting writer takes them.
// Kept apart from the statement tree, whose operator-class enumeration shares
// its name with the JSON layer's.
#pragma once

#include <cstdint>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/fts/postings.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

// `opclass`: 0 jsonb_ops, 1 jsonb_path_ops.
Result<std::vector<fts::Bytes>, SqlError> json_gin_keys(const Value& value, uint8_t opclass, const CancelFlag* cancel);

}  // namespace dz::sql
