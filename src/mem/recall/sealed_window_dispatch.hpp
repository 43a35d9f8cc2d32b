// The candidate pool of an encrypted region: the sealed window, widened
// until it holds the wanted count or the index runs out, put in the
// sealed-window order, cut to the wanted count and keyword-scored.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "mem/error/memory_error.hpp"
#include "mem/recall/opened_atom.hpp"
#include "mem/recall/recall_query.hpp"

namespace dz::mem {

// One search of the sealed window with the given window size.
using SealedWindowSearch = std::function<Result<SealedWindowResult, MemoryError>(uint64_t window)>;

// Starts at the largest of 64, 8 k and `wanted` and doubles while a search
// returns fewer than `wanted` candidates without reporting the index
// exhausted. Returns at most `wanted` candidates with keyword scores set.
Result<SealedPool, MemoryError> sealed_window_dispatch(const RecallQuery& query, uint64_t wanted,
                                                       const SealedWindowSearch& search, const CancelFlag& cancel);

}  // namespace dz::mem
