// Constants and checked arithmetic shared by the SQL date/time routines.
#pragma once

#include <cstdint>
#include <optional>

#include "datetime/civil.hpp"
#include "datetime/format.hpp"

namespace dz::sql::dt {

using datetime::kDateNegInfinity;
using datetime::kDatePosInfinity;
using datetime::kMicrosPerDay;
using datetime::kTimestampNegInfinity;
using datetime::kTimestampPosInfinity;

inline constexpr int64_t kMicrosPerHour = 3'600'000'000;
inline constexpr int64_t kMicrosPerMinute = 60'000'000;
inline constexpr int64_t kMicrosPerSecond = 1'000'000;

// The instants (Unix seconds) that zones and local breakdowns can represent:
// years -9999 to 9999 with room for any zone offset.
inline constexpr int64_t kMinInstantSeconds = -377'705'023'201;
inline constexpr int64_t kMaxInstantSeconds = 253'402'207'200;

inline bool is_infinite_date(int32_t d) { return d == kDateNegInfinity || d == kDatePosInfinity; }
inline bool is_infinite_timestamp(int64_t t) { return t == kTimestampNegInfinity || t == kTimestampPosInfinity; }

inline bool instant_in_range(int64_t micros) {
  const int64_t s = datetime::floor_div(micros, kMicrosPerSecond);
  return s >= kMinInstantSeconds && s <= kMaxInstantSeconds;
}

inline std::optional<int64_t> checked_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
inline std::optional<int64_t> checked_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}
inline std::optional<int64_t> checked_mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}
inline std::optional<int32_t> to_i32(int64_t v) {
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}
inline std::optional<int32_t> checked_add32(int32_t a, int32_t b) {
  int32_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// A double truncated toward zero into 64 bits, saturating; NaN gives 0.
int64_t saturating_trunc(double x);
// Whether a double lies in [-2^63, 2^63).
bool fits_i64(double x);

}  // namespace dz::sql::dt
