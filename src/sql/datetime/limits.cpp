#include "sql/datetime/limits.hpp"

#include <cmath>

namespace dz::sql::dt {

namespace {
constexpr double kTwo63 = 9223372036854775808.0;
}

int64_t saturating_trunc(double x) {
  if (std::isnan(x)) return 0;
  if (x >= kTwo63) return INT64_MAX;
  if (x < -kTwo63) return INT64_MIN;
  return static_cast<int64_t>(std::trunc(x));
}

bool fits_i64(double x) { return x >= -kTwo63 && x < kTwo63; }

}  // namespace dz::sql::dt
