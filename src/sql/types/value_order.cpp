#include "sql/types/value_order.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace dz::sql {

namespace {

// Rank of each kind in the cross-kind order; INTEGER and REAL share one.
constexpr uint8_t kRank[kValueKindCount] = {
    0,   // Null
    2,   // Integer
    2,   // Real
    13,  // Text
    14,  // Blob
    1,   // Boolean
    3,   // Time
    4,   // Date
    5,   // Timestamp
    6,   // Interval
    7,   // Json
    8,   // Jsonb
    9,   // TsVector
    10,  // TsQuery
    11,  // Array
    12,  // Vector
};

uint8_t rank_of(ValueKind k) { return kRank[static_cast<uint8_t>(k)]; }

double as_double(const Value& v) {
  return v.is(ValueKind::Integer) ? static_cast<double>(v.as_integer()) : v.as_real();
}

// The engine's one order of numbers: IEEE comparison, INTEGERs through the
// nearest double, except that a NaN lies above every number and equals every
// other NaN, so sorting, grouping and hashing agree.
Ordering numeric_total(const Value& a, const Value& b) {
  if (a.is(ValueKind::Integer) && b.is(ValueKind::Integer)) return compare_scalar(a.as_integer(), b.as_integer());
  double x = as_double(a), y = as_double(b);
  bool xn = std::isnan(x), yn = std::isnan(y);
  if (xn || yn) return xn == yn ? Ordering::Equal : (xn ? Ordering::Greater : Ordering::Less);
  return compare_scalar(x, y);
}

int32_t f32_total_key(float f) {
  auto k = std::bit_cast<int32_t>(f);
  return k ^ static_cast<int32_t>(static_cast<uint32_t>(k >> 31) >> 1);
}
int64_t f64_total_key(double f) {
  auto k = std::bit_cast<int64_t>(f);
  return k ^ static_cast<int64_t>(static_cast<uint64_t>(k >> 63) >> 1);
}

Ordering compare_vectors(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return compare_scalar(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    int32_t x = f32_total_key(a[i]), y = f32_total_key(b[i]);
    if (x != y) return x < y ? Ordering::Less : Ordering::Greater;
  }
  return Ordering::Equal;
}

Ordering compare_intervals_fieldwise(const Interval& a, const Interval& b) {
  if (a.months != b.months) return compare_scalar(a.months, b.months);
  if (a.days != b.days) return compare_scalar(a.days, b.days);
  return compare_scalar(a.micros, b.micros);
}

Ordering compare_span_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? Ordering::Less : Ordering::Greater;
  return compare_scalar(a.size(), b.size());
}

constexpr __int128 kMicrosPerDay = 86'400'000'000;

}  // namespace

Ordering total_order_f32(float a, float b) { return compare_scalar(f32_total_key(a), f32_total_key(b)); }
Ordering total_order_f64(double a, double b) { return compare_scalar(f64_total_key(a), f64_total_key(b)); }

std::optional<Ordering> compare_numeric(const Value& a, const Value& b) {
  auto numeric = [](const Value& v) { return v.is(ValueKind::Integer) || v.is(ValueKind::Real); };
  if (!numeric(a) || !numeric(b)) return std::nullopt;
  if (a.is(ValueKind::Integer) && b.is(ValueKind::Integer)) return compare_scalar(a.as_integer(), b.as_integer());
  double x = as_double(a), y = as_double(b);
  if (std::isnan(x) || std::isnan(y)) return std::nullopt;
  return compare_scalar(x, y);
}

Ordering Value::cmp_full(const Value& o) const {
  if (kind_ != o.kind_) {
    uint8_t ra = rank_of(kind_), rb = rank_of(o.kind_);
    if (ra != rb) return compare_scalar(ra, rb);
    return numeric_total(*this, o);  // INTEGER against REAL
  }
  switch (kind_) {
    case ValueKind::Null: return Ordering::Equal;
    case ValueKind::Integer: return compare_scalar(p_.i, o.p_.i);
    case ValueKind::Real: return numeric_total(*this, o);
    case ValueKind::Boolean: return compare_scalar(p_.b, o.p_.b);
    case ValueKind::Time:
    case ValueKind::Timestamp: return compare_scalar(p_.i, o.p_.i);
    case ValueKind::Date: return compare_scalar(p_.d, o.p_.d);
    case ValueKind::Interval: return compare_intervals_fieldwise(p_.iv, o.p_.iv);
    case ValueKind::Text:
    case ValueKind::Blob:
    case ValueKind::Json:
    case ValueKind::Jsonb:
    case ValueKind::TsVector:
    case ValueKind::TsQuery: return compare_span_bytes(as_bytes(), o.as_bytes());
    case ValueKind::Array: return compare_value_lists(as_array(), o.as_array());
    case ValueKind::Vector: return compare_vectors(as_vector(), o.as_vector());
  }
  return Ordering::Equal;
}

Ordering Value::cmp_other(const Value& o) const {
  if (kind_ == o.kind_) {
    switch (kind_) {
      case ValueKind::Interval:
        return compare_scalar(interval_length_micros(p_.iv), interval_length_micros(o.p_.iv));
      case ValueKind::Array: {
        auto a = as_array(), b = o.as_array();
        size_t n = a.size() < b.size() ? a.size() : b.size();
        for (size_t i = 0; i < n; ++i) {
          Ordering c = a[i].cmp(b[i]);
          if (c != Ordering::Equal) return c;
        }
        return compare_scalar(a.size(), b.size());
      }
      default: break;
    }
  }
  return cmp_full(o);
}

Ordering compare_value_lists(std::span<const Value> a, std::span<const Value> b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    Ordering c = a[i].cmp_full(b[i]);
    if (c != Ordering::Equal) return c;
  }
  return compare_scalar(a.size(), b.size());
}

__int128 interval_length_micros(const Interval& iv) {
  return static_cast<__int128>(iv.months) * 30 * kMicrosPerDay + static_cast<__int128>(iv.days) * kMicrosPerDay +
         iv.micros;
}

Interval normalize_interval(const Interval& iv) {
  const __int128 t = interval_length_micros(iv);
  constexpr __int128 kI64Max = std::numeric_limits<int64_t>::max();
  constexpr __int128 kI64Min = std::numeric_limits<int64_t>::min();
  if (t >= kI64Min && t <= kI64Max) return Interval{0, 0, static_cast<int64_t>(t)};
  // Floor division: whole days and a remainder in [0, day).
  __int128 d = t / kMicrosPerDay;
  __int128 r = t - d * kMicrosPerDay;
  if (r < 0) {
    r += kMicrosPerDay;
    d -= 1;
  }
  // As many whole days as the microsecond field can hold.
  __int128 k = t > 0 ? (kI64Max - r) / kMicrosPerDay : -((-kI64Min + r) / kMicrosPerDay);
  __int128 rest = d - k;
  __int128 m = rest / 30;
  if (rest % 30 < 0) m -= 1;
  if (m > std::numeric_limits<int32_t>::max()) m = std::numeric_limits<int32_t>::max();
  if (m < std::numeric_limits<int32_t>::min()) m = std::numeric_limits<int32_t>::min();
  return Interval{static_cast<int32_t>(m), static_cast<int32_t>(rest - 30 * m),
                  static_cast<int64_t>(k * kMicrosPerDay + r)};
}

}  // namespace dz::sql
