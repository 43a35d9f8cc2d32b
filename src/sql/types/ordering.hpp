// The result of every three-way comparison of the SQL engine.
#pragma once

#include <cstdint>

namespace dz::sql {

enum class Ordering : int8_t { Less = -1, Equal = 0, Greater = 1 };

constexpr Ordering reverse(Ordering o) { return static_cast<Ordering>(-static_cast<int8_t>(o)); }

template <class T>
constexpr Ordering compare_scalar(const T& a, const T& b) {
  return a < b ? Ordering::Less : (b < a ? Ordering::Greater : Ordering::Equal);
}

}  // namespace dz::sql
