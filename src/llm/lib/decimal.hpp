// Unsigned decimal texts as the environment and HTTP headers give them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dz::llm {

// One optional leading "+", then ASCII digits only (at least one), within the
// unsigned 64-bit range; nothing for anything else (white space included).
std::optional<uint64_t> parse_plus_u64(std::string_view text);

}  // namespace dz::llm
