// Atom id lists as the memory engine's SQL carries them: written into the
// statement text as signed decimals (at most 4,096 ids per IN list), never
// bound one by one.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "mem/error/memory_error.hpp"

namespace dz::mem {

inline constexpr size_t kMaxIdsPerStatement = 4096;

// "1,-2,3"; empty for no ids.
std::string join_ids(std::span<const int64_t> ids);
// "1, -2, 3": the form of the liveness check and of replaced-atom lists.
std::string join_ids_spaced(std::span<const int64_t> ids);

// The distinct ids in ascending (signed) order.
std::vector<int64_t> sorted_ids(std::span<const int64_t> ids);

// "atom ids must be unique; duplicate id {}" for the first repeated id.
Result<void, MemoryError> check_unique_ids(std::span<const int64_t> ids);

}  // namespace dz::mem
