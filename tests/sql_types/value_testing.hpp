// Seeded random values of every kind and a bit-exact equality for tests.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "sql/types/value.hpp"

namespace dz::sql::testing {

// Same kind and the same payload bits (REAL and VECTOR by bit pattern).
inline bool identical(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::Null: return true;
    case ValueKind::Integer: return a.as_integer() == b.as_integer();
    case ValueKind::Real: return std::bit_cast<uint64_t>(a.as_real()) == std::bit_cast<uint64_t>(b.as_real());
    case ValueKind::Boolean: return a.as_bool() == b.as_bool();
    case ValueKind::Time: return a.as_time() == b.as_time();
    case ValueKind::Date: return a.as_date() == b.as_date();
    case ValueKind::Timestamp: return a.as_timestamp() == b.as_timestamp();
    case ValueKind::Interval: return a.as_interval() == b.as_interval();
    case ValueKind::Array: {
      auto x = a.as_array(), y = b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!identical(x[i], y[i])) return false;
      return true;
    }
    case ValueKind::Vector: {
      auto x = a.as_vector(), y = b.as_vector();
      return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), 4 * x.size()) == 0);
    }
    default: {
      auto x = a.as_bytes(), y = b.as_bytes();
      return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size()) == 0);
    }
  }
}

class RandomValues {
 public:
  explicit RandomValues(uint64_t seed) : rng_(seed) {}

  uint64_t next() { return rng_(); }
  size_t below(size_t n) { return static_cast<size_t>(rng_() % n); }
  bool coin() { return rng_() & 1; }

  int64_t integer() {
    static const int64_t kEdges[] = {0,   1,   -1,   255, 256,  -255, -256, 65535, 65536, -65536,
                                     std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),
                                     std::numeric_limits<int64_t>::max() - 1,
                                     std::numeric_limits<int64_t>::min() + 1};
    switch (below(4)) {
      case 0: return kEdges[below(std::size(kEdges))];
      case 1: return static_cast<int64_t>(below(2001)) - 1000;
      case 2: {
        int shift = static_cast<int>(below(64));
        return static_cast<int64_t>(rng_() >> shift) * (coin() ? 1 : -1);
      }
      default: return static_cast<int64_t>(rng_());
    }
  }

  double real() {
    static const double kEdges[] = {0.0, -0.0, 1.0, -1.0, INFINITY, -INFINITY, 1e300, -1e-300,
                                    std::numeric_limits<double>::denorm_min(), 9007199254740993.0};
    switch (below(5)) {
      case 0: return kEdges[below(std::size(kEdges))];
      case 1: {  // a NaN with a random payload and sign
        uint64_t bits = 0x7FF0000000000000ULL | (rng_() & 0x000FFFFFFFFFFFFFULL) | 1;
        if (coin()) bits |= 1ULL << 63;
        return std::bit_cast<double>(bits);
      }
      case 2: return static_cast<double>(static_cast<int64_t>(below(41)) - 20) / 4;
      default: {
        double d = std::bit_cast<double>(rng_());
        return std::isnan(d) ? 0.5 : d;
      }
    }
  }

  float f32() {
    switch (below(4)) {
      case 0: {
        static const float kEdges[] = {0.0f, -0.0f, 1.0f, -1.0f, INFINITY, -INFINITY};
        return kEdges[below(std::size(kEdges))];
      }
      case 1: return std::bit_cast<float>(static_cast<uint32_t>(rng_()));  // any pattern, NaNs included
      default: return static_cast<float>(static_cast<int>(below(9)) - 4);
    }
  }

  // Bytes from a small alphabet (NULs, 0xFF and near-ties included) or random.
  std::string bytes(size_t max_len, bool utf8) {
    size_t n = below(max_len + 1);
    std::string s;
    static const char* kUtf8Pieces[] = {"a", "b", "A", "Z", "z", "_", " ", "\t", std::string_view("\0", 1).data(),
                                        "\xC3\xA9", "\xC3\x89", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
    while (s.size() < n) {
      if (utf8) {
        size_t k = below(std::size(kUtf8Pieces));
        if (k == 8) s.push_back('\0');
        else s += kUtf8Pieces[k];
      } else if (coin()) {
        static const unsigned char kBytes[] = {0x00, 0x01, 0xFF, 0xFE, 'a', 'b'};
        s.push_back(static_cast<char>(kBytes[below(std::size(kBytes))]));
      } else {
        s.push_back(static_cast<char>(rng_()));
      }
    }
    return s;
  }

  Interval interval() {
    if (below(4) == 0) {
      static const int32_t k32[] = {0, 1, -1, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()};
      static const int64_t k64[] = {0, 1, -1, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()};
      return {k32[below(5)], k32[below(5)], k64[below(5)]};
    }
    return {static_cast<int32_t>(below(25)) - 12, static_cast<int32_t>(below(61)) - 30, integer()};
  }

  Value of_kind(ValueKind k, int depth = 0) {
    auto span_of = [](const std::string& s) {
      return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    };
    switch (k) {
      case ValueKind::Null: return Value();
      case ValueKind::Integer: return Value::integer(integer());
      case ValueKind::Real: return Value::real(real());
      case ValueKind::Text: return Value::text(bytes(below(4) == 0 ? 60 : 6, true));
      case ValueKind::Blob: return Value::blob(span_of(bytes(below(4) == 0 ? 60 : 6, false)));
      case ValueKind::Boolean: return Value::boolean(coin());
      case ValueKind::Time: return Value::time(static_cast<int64_t>(below(86400000001ULL)));
      case ValueKind::Date: return Value::date(static_cast<int32_t>(integer()));
      case ValueKind::Timestamp: return Value::timestamp(integer());
      case ValueKind::Interval: return Value::interval(interval());
      case ValueKind::Json: return Value::json(bytes(8, true));
      case ValueKind::Jsonb: return Value::jsonb(span_of(bytes(8, false)));
      case ValueKind::TsVector: return Value::tsvector(span_of(bytes(8, false)));
      case ValueKind::TsQuery: return Value::tsquery(span_of(bytes(8, false)));
      case ValueKind::Array: {
        std::vector<Value> elems(below(depth >= 2 ? 3 : 5));
        for (auto& e : elems) e = any(depth + 1);
        return Value::array(std::move(elems));
      }
      case ValueKind::Vector: {
        std::vector<float> f(below(5));
        for (auto& x : f) x = f32();
        return Value::vector(f);
      }
    }
    return Value();
  }

  Value any(int depth = 0) {
    auto k = static_cast<ValueKind>(below(kValueKindCount));
    if (depth >= 3 && k == ValueKind::Array) k = ValueKind::Integer;
    return of_kind(k, depth);
  }

 private:
  std::mt19937_64 rng_;
};

}  // namespace dz::sql::testing
