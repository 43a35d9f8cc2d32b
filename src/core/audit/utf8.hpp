// UTF-8 checks for audit path details: paths are stored as text, and bytes
// that are not UTF-8 are replaced rather than rejected.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace dz::core::audit {

bool utf8_valid(std::span<const uint8_t> bytes);

// The bytes decoded as UTF-8, each maximal invalid subsequence replaced by
// U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> bytes);

}  // namespace dz::core::audit
