// Whether two "_schema" records of one table key describe the same table.
// Records of equal definitions may differ in their bytes, one of them
// written by an older version of the format: both are decoded and written
// again, so what is compared is every part the catalog keeps (name,
// columns, types, constraints, indexes and layout) in one form.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

// A record that does not decode is an error.
Result<bool, SqlError> same_table_definition(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace dz::sql
