// What a value feeds into a hasher: a class number, then its contents. A
// hasher offers `write_u64(uint64_t)` and `write_bytes(const void*, size_t)`.
// INTEGER and REAL share a class and feed doubles, so equal numbers hash
// alike; every NaN feeds one pattern, since all NaNs are equal to each other.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>

#include "sql/types/value.hpp"

namespace dz::sql {

namespace detail {
inline uint64_t hash_double_bits(double x) {
  if (x == 0.0) return 0;  // +0.0 and -0.0
  if (std::isnan(x)) return 0x7FF8000000000000ULL;
  return std::bit_cast<uint64_t>(x);
}
}  // namespace detail

template <class Hasher>
void Value::hash(Hasher& h) const {
  static constexpr uint8_t kTextEnd = 0xFF;
  switch (kind_) {
    case ValueKind::Null: h.write_u64(0); return;
    case ValueKind::Integer:
      h.write_u64(1);
      h.write_u64(detail::hash_double_bits(static_cast<double>(p_.i)));
      return;
    case ValueKind::Real:
      h.write_u64(1);
      h.write_u64(detail::hash_double_bits(p_.r));
      return;
    case ValueKind::Text:
    case ValueKind::Json: {
      h.write_u64(kind_ == ValueKind::Text ? 2 : 9);
      auto b = as_bytes();
      h.write_bytes(b.data(), b.size());
      h.write_bytes(&kTextEnd, 1);
      return;
    }
    case ValueKind::Blob:
    case ValueKind::Jsonb:
    case ValueKind::TsVector:
    case ValueKind::TsQuery: {
      h.write_u64(kind_ == ValueKind::Blob ? 3 : kind_ == ValueKind::Jsonb ? 10 : kind_ == ValueKind::TsVector ? 11 : 12);
      auto b = as_bytes();
      h.write_u64(b.size());
      h.write_bytes(b.data(), b.size());
      return;
    }
    case ValueKind::Boolean:
      h.write_u64(4);
      h.write_u64(p_.b ? 1 : 0);
      return;
    case ValueKind::Time:
      h.write_u64(5);
      h.write_u64(static_cast<uint64_t>(p_.i));
      return;
    case ValueKind::Date:
      h.write_u64(6);
      h.write_u64(static_cast<uint32_t>(p_.d));
      return;
    case ValueKind::Timestamp:
      h.write_u64(7);
      h.write_u64(static_cast<uint64_t>(p_.i));
      return;
    case ValueKind::Interval:
      h.write_u64(8);
      h.write_u64(static_cast<uint32_t>(p_.iv.months));
      h.write_u64(static_cast<uint32_t>(p_.iv.days));
      h.write_u64(static_cast<uint64_t>(p_.iv.micros));
      return;
    case ValueKind::Array: {
      h.write_u64(13);
      auto elems = as_array();
      h.write_u64(elems.size());
      for (const Value& e : elems) e.hash(h);
      return;
    }
    case ValueKind::Vector: {
      h.write_u64(14);
      auto elems = as_vector();
      h.write_u64(elems.size());
      for (float f : elems) h.write_u64(std::bit_cast<uint32_t>(f));
      return;
    }
  }
}

// The engine's own 64-bit hasher for values: words are mixed in directly,
// byte strings through XXH3.
class ValueHasher {
 public:
  explicit ValueHasher(uint64_t seed = 0) : state_(seed ^ 0x9E3779B97F4A7C15ULL) {}
  void write_u64(uint64_t w) {
    state_ = (state_ ^ w) * 0xBF58476D1CE4E5B9ULL;
    state_ ^= state_ >> 31;
  }
  void write_bytes(const void* data, size_t len);
  uint64_t finish() const {
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

 private:
  uint64_t state_;
};

// Lets Abseil's hash containers hash values with the same input sequence.
template <class H>
H AbslHashValue(H state, const Value& v) {
  struct Adapter {
    H h;
    void write_u64(uint64_t w) { h = H::combine(std::move(h), w); }
    void write_bytes(const void* data, size_t len) {
      h = H::combine_contiguous(std::move(h), static_cast<const unsigned char*>(data), len);
    }
  } a{std::move(state)};
  v.hash(a);
  return std::move(a.h);
}

// For std::unordered_map and friends (equality: cmp_full == Equal).
struct ValueHash {
  size_t operator()(const Value& v) const { return v.hash64(); }
};
struct ValueEqual {
  bool operator()(const Value& a, const Value& b) const { return a.cmp_full(b) == Ordering::Equal; }
};

}  // namespace dz::sql
