// Collation codes carried by columns, index keys, ORDER BY keys and COLLATE
// expressions. Only the first three can be spelled in SQL; IntervalLength is
// internal and rewrites INTERVAL values to their normalised length.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dz::sql {

enum class Collation : uint8_t { Binary = 0, NoCase = 1, Rtrim = 2, IntervalLength = 3 };

// Where a collation is optional, this byte stands for none.
inline constexpr uint8_t kNoCollationCode = 255;

// The collation of a stored code byte; nothing for 255 and unknown codes.
constexpr std::optional<Collation> collation_from_code(uint8_t code) {
  if (code <= 3) return static_cast<Collation>(code);
  return std::nullopt;
}
constexpr uint8_t collation_code(std::optional<Collation> c) {
  return c ? static_cast<uint8_t>(*c) : kNoCollationCode;
}

// "BINARY", "NOCASE", "RTRIM"; the internal interval collation has no SQL name
// and shows as "INTERVAL_LENGTH".
std::string_view collation_name(Collation c);

}  // namespace dz::sql
