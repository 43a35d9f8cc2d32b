// The declared type of a column, a CAST target or an inferred expression type.
// Tags share their numbers with the value kinds.
#pragma once

#include <cstdint>
#include <string>

namespace dz::sql {

enum class ValueKind : uint8_t {
  Null = 0,
  Integer = 1,
  Real = 2,
  Text = 3,
  Blob = 4,
  Boolean = 5,
  Time = 6,
  Date = 7,
  Timestamp = 8,
  Interval = 9,
  Json = 10,
  Jsonb = 11,
  TsVector = 12,
  TsQuery = 13,
  Array = 14,
  Vector = 15,
};

inline constexpr int kValueKindCount = 16;

// The Debug name of a kind: "Null", "Integer", ..., "TsVector", "Vector".
const char* value_kind_name(ValueKind kind);

class DataType {
 public:
  constexpr DataType() = default;  // NULL
  constexpr DataType(ValueKind kind) : tag_(static_cast<uint16_t>(kind)) {}  // NOLINT: implicit on purpose
  static constexpr DataType vector(uint16_t dim) {
    DataType t(ValueKind::Vector);
    t.dim_ = dim;
    return t;
  }

  constexpr ValueKind kind() const { return static_cast<ValueKind>(tag_); }
  constexpr uint16_t tag() const { return tag_; }
  // The dimension of a VECTOR type; 0 for every other type.
  constexpr uint16_t dim() const { return dim_; }
  constexpr bool is(ValueKind kind) const { return tag_ == static_cast<uint16_t>(kind); }

  friend constexpr bool operator==(const DataType& a, const DataType& b) {
    return a.tag_ == b.tag_ && (a.tag_ != static_cast<uint16_t>(ValueKind::Vector) || a.dim_ == b.dim_);
  }

  // The SQL spelling: "INTEGER", "TEXT", "VECTOR(1536)".
  std::string display() const;
  // "Integer", "Vector { dim: 3 }".
  std::string debug() const;

 private:
  uint16_t tag_ = 0;
  uint16_t dim_ = 0;
};

}  // namespace dz::sql
