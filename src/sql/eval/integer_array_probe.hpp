// Membership of an INTEGER in a long array of INTEGERs and NULLs: a WHERE
// such as `id = ANY($1)` tests every row against the same array, so the
// array is sorted once and kept (with a reference that keeps its storage
// alive, so the storage's address names it) for the next test on this
// thread.
#pragma once

#include <cstdint>
#include <optional>

#include "sql/types/value.hpp"

namespace dz::sql {

struct IntegerArrayProbe {
  bool found = false;
  bool saw_null = false;  // the array holds a NULL
};

// Nothing when the array is short or holds a value that is neither INTEGER
// nor NULL: the caller compares element by element.
std::optional<IntegerArrayProbe> probe_integer_array(const Value& array, int64_t x);

}  // namespace dz::sql
