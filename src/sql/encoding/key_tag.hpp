// The tag byte of encoded keys and row cells. Its numbering differs from the
// value kinds: it is chosen so that tags order the kinds in key order.
#pragma once

#include <cstdint>
#include <optional>

#include "sql/types/data_type.hpp"

namespace dz::sql {

enum class KeyTag : uint8_t {
  Null = 0x00,
  Blob = 0x01,
  Text = 0x02,
  Boolean = 0x03,
  Integer = 0x04,
  Real = 0x05,
  Time = 0x06,
  Date = 0x07,
  Timestamp = 0x08,
  Interval = 0x09,
  Json = 0x0A,
  Jsonb = 0x0B,
  TsVector = 0x0C,
  TsQuery = 0x0D,
  Array = 0x0E,
  Vector = 0x0F,
};

constexpr uint8_t key_tag_of(ValueKind kind) {
  constexpr uint8_t kTags[kValueKindCount] = {0x00, 0x04, 0x05, 0x02, 0x01, 0x03, 0x06, 0x07,
                                              0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
  return kTags[static_cast<uint8_t>(kind)];
}

constexpr std::optional<ValueKind> value_kind_of_tag(uint8_t tag) {
  constexpr ValueKind kKinds[16] = {
      ValueKind::Null,      ValueKind::Blob,     ValueKind::Text,  ValueKind::Boolean,
      ValueKind::Integer,   ValueKind::Real,     ValueKind::Time,  ValueKind::Date,
      ValueKind::Timestamp, ValueKind::Interval, ValueKind::Json,  ValueKind::Jsonb,
      ValueKind::TsVector,  ValueKind::TsQuery,  ValueKind::Array, ValueKind::Vector};
  if (tag < 16) return kKinds[tag];
  return std::nullopt;
}

// Payload width of the fixed-width tags 0x03..0x09; 0 for the others.
constexpr size_t fixed_cell_width(uint8_t tag) {
  constexpr uint8_t kWidths[7] = {1, 8, 8, 8, 4, 8, 16};
  return tag >= 0x03 && tag <= 0x09 ? kWidths[tag - 0x03] : 0;
}

}  // namespace dz::sql
