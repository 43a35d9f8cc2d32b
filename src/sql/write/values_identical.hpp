// The one change test of UPDATE and DELETE: whether a row, a key, an index
// key item or a foreign-key column changed. Stricter than SQL equality:
// values of different kinds differ (1 and 1.0), REALs compare by their bit
// patterns (0.0 and -0.0 differ, a NaN equals itself), two NULLs are the same.
#pragma once

#include <span>

#include "sql/types/value.hpp"

namespace dz::sql {

bool values_identical(const Value& a, const Value& b);

// Same length and identical value by value.
bool rows_identical(std::span<const Value> a, std::span<const Value> b);

}  // namespace dz::sql
