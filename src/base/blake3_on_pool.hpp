// BLAKE3 of a large input held whole, its chunks hashed in stretches on the
// process pool: the chaining value of each chunk depends on that chunk and
// its index alone, and the tree over them is built as the one-thread hash
// builds it, so the digest is `blake3(data)`'s.
#pragma once

#include <optional>
#include <span>

#include "base/cancel_flag.hpp"
#include "base/hash.hpp"

namespace dz {

// `blake3(data)`, or none once `cancel` is set (asked between stretches).
std::optional<Blake3Digest> blake3_on_pool(std::span<const uint8_t> data, const CancelFlag* cancel);

}  // namespace dz
