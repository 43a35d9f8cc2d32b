// Overflow pages: one piece of a long value. Bytes 64..68 hold the piece's
// length (at most 8092), the piece follows; the header's link is the next page
// of the chain (0 ends it).
#pragma once

#include <span>

#include "storage/page/page.hpp"

namespace dz::storage::overflow {

inline constexpr size_t kPayloadCapacity = kPageBodySize - 68;  // 8092

// The piece held by the page (its stored length clamped to the capacity).
std::span<const uint8_t> payload(BodyView b);

}  // namespace dz::storage::overflow
