#include "sql/write/values_identical.hpp"

#include <bit>
#include <cstdint>

namespace dz::sql {

bool values_identical(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::Null: return true;
    case ValueKind::Real: return std::bit_cast<uint64_t>(a.as_real()) == std::bit_cast<uint64_t>(b.as_real());
    case ValueKind::Array: return rows_identical(a.as_array(), b.as_array());
    case ValueKind::Vector: {
      const auto x = a.as_vector();
      const auto y = b.as_vector();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (std::bit_cast<uint32_t>(x[i]) != std::bit_cast<uint32_t>(y[i])) return false;
      }
      return true;
    }
    default: return a.cmp_full(b) == Ordering::Equal;
  }
}

bool rows_identical(std::span<const Value> a, std::span<const Value> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!values_identical(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace dz::sql
