// Reading the decimal text of a JSON number as a machine number.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dz::json {

// An optional single "+" or "-" followed by one or more ASCII digits and
// nothing else, within the signed 64-bit range.
std::optional<int64_t> read_i64_text(std::string_view text);

// ASCII digits only (at least one), within the unsigned 64-bit range.
std::optional<uint64_t> read_u64_text(std::string_view text);

// The nearest double of a decimal number text (optional sign, digits,
// optional fraction and exponent). A value too small for a double reads as a
// zero of its sign; nothing for malformed text or a value too large (which
// would be infinite).
std::optional<double> read_double_text(std::string_view text);

}  // namespace dz::json
