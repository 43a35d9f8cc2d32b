// The runtime SQL value: a 32-byte record holding a one-byte kind and an
// inline payload. Short TEXT, JSON and BLOB bytes live inside the value;
// longer ones and every JSONB, TSVECTOR, TSQUERY, ARRAY and VECTOR payload sit
// in one immutable reference-counted block, so copying a value never copies
// more than 32 bytes plus one atomic increment.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/types/data_type.hpp"
#include "sql/types/ordering.hpp"

namespace dz::sql {

struct Interval {
  int32_t months = 0;
  int32_t days = 0;
  int64_t micros = 0;
  friend bool operator==(const Interval&, const Interval&) = default;
};

namespace detail {

// Header of a shared payload; the payload follows it, 16-byte aligned. `size`
// counts bytes for byte payloads, elements for ARRAY and VECTOR.
struct SharedBlock {
  std::atomic<uint32_t> refs;
  ValueKind kind;
  uint64_t size;
  uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(this + 1); }
};
static_assert(sizeof(SharedBlock) == 16);

SharedBlock* allocate_block(ValueKind kind, uint64_t size, size_t payload_bytes);
void release_block(SharedBlock* block) noexcept;

}  // namespace detail

class Value {
 public:
  static constexpr size_t kInlineBytes = 24;

  Value() noexcept = default;  // NULL
  Value(const Value& other) noexcept : kind_(other.kind_), inline_len_(other.inline_len_), p_(other.p_) {
    if (has_block()) p_.block->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Value(Value&& other) noexcept : kind_(other.kind_), inline_len_(other.inline_len_), p_(other.p_) {
    other.kind_ = ValueKind::Null;
    other.inline_len_ = 0;
  }
  Value& operator=(const Value& other) noexcept {
    if (this != &other) {
      Value copy(other);
      swap(copy);
    }
    return *this;
  }
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      Value taken(std::move(other));
      swap(taken);
    }
    return *this;
  }
  ~Value() {
    if (has_block()) detail::release_block(p_.block);
  }
  void swap(Value& other) noexcept {
    std::swap(kind_, other.kind_);
    std::swap(inline_len_, other.inline_len_);
    std::swap(p_, other.p_);
  }

  // ---- construction ----
  static Value null() { return Value(); }
  static Value integer(int64_t v) { Value r(ValueKind::Integer); r.p_.i = v; return r; }
  static Value real(double v) { Value r(ValueKind::Real); r.p_.r = v; return r; }
  static Value boolean(bool v) { Value r(ValueKind::Boolean); r.p_.b = v; return r; }
  static Value time(int64_t micros) { Value r(ValueKind::Time); r.p_.i = micros; return r; }
  static Value date(int32_t days) { Value r(ValueKind::Date); r.p_.d = days; return r; }
  static Value timestamp(int64_t micros) { Value r(ValueKind::Timestamp); r.p_.i = micros; return r; }
  static Value interval(Interval iv) { Value r(ValueKind::Interval); r.p_.iv = iv; return r; }
  static Value interval(int32_t months, int32_t days, int64_t micros) {
    return interval(Interval{months, days, micros});
  }
  // The caller guarantees valid UTF-8 for TEXT and JSON.
  static Value text(std::string_view s) { return of_bytes(ValueKind::Text, s.data(), s.size()); }
  static Value json(std::string_view s) { return of_bytes(ValueKind::Json, s.data(), s.size()); }
  static Value blob(std::span<const uint8_t> b) { return of_bytes(ValueKind::Blob, b.data(), b.size()); }
  static Value jsonb(std::span<const uint8_t> b) { return of_bytes(ValueKind::Jsonb, b.data(), b.size()); }
  static Value tsvector(std::span<const uint8_t> b) { return of_bytes(ValueKind::TsVector, b.data(), b.size()); }
  static Value tsquery(std::span<const uint8_t> b) { return of_bytes(ValueKind::TsQuery, b.data(), b.size()); }
  // A value of one of the byte kinds (TEXT, JSON, BLOB, JSONB, TSVECTOR,
  // TSQUERY) holding a copy of the bytes.
  static Value of_bytes(ValueKind kind, const void* data, size_t len);
  static Value array(std::vector<Value> elements);
  static Value vector(std::span<const float> elements);

  // ---- inspection ----
  ValueKind kind() const { return kind_; }
  bool is(ValueKind k) const { return kind_ == k; }
  bool is_null() const { return kind_ == ValueKind::Null; }
  // The type of the value; a VECTOR's length is taken as a 16-bit dimension.
  DataType data_type() const;

  int64_t as_integer() const { assert(is(ValueKind::Integer)); return p_.i; }
  double as_real() const { assert(is(ValueKind::Real)); return p_.r; }
  bool as_bool() const { assert(is(ValueKind::Boolean)); return p_.b; }
  int64_t as_time() const { assert(is(ValueKind::Time)); return p_.i; }
  int32_t as_date() const { assert(is(ValueKind::Date)); return p_.d; }
  int64_t as_timestamp() const { assert(is(ValueKind::Timestamp)); return p_.i; }
  const Interval& as_interval() const { assert(is(ValueKind::Interval)); return p_.iv; }
  // The bytes of TEXT, JSON, BLOB, JSONB, TSVECTOR or TSQUERY.
  std::span<const uint8_t> as_bytes() const {
    assert(is_byte_kind(kind_));
    if (has_block()) return {p_.block->data(), static_cast<size_t>(p_.block->size)};
    return {reinterpret_cast<const uint8_t*>(p_.bytes), inline_len_};
  }
  // The UTF-8 text of TEXT or JSON.
  std::string_view as_text() const {
    auto b = as_bytes();
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }
  std::span<const Value> as_array() const {
    assert(is(ValueKind::Array));
    return {reinterpret_cast<const Value*>(p_.block->data()), static_cast<size_t>(p_.block->size)};
  }
  std::span<const float> as_vector() const {
    assert(is(ValueKind::Vector));
    return {reinterpret_cast<const float*>(p_.block->data()), static_cast<size_t>(p_.block->size)};
  }

  static constexpr bool is_byte_kind(ValueKind k) {
    return k == ValueKind::Text || k == ValueKind::Blob || k == ValueKind::Json || k == ValueKind::Jsonb ||
           k == ValueKind::TsVector || k == ValueKind::TsQuery;
  }

  // ---- orders and hashing (value_order.cpp, value_hash.hpp) ----
  // The sorting order: INTERVALs by length (30-day months), ARRAYs by this
  // order element-wise, everything else as cmp_full. INTEGER pairs, the
  // common case of every sort, are decided inline.
  Ordering cmp(const Value& other) const {
    if (kind_ == ValueKind::Integer && other.kind_ == ValueKind::Integer) return compare_scalar(p_.i, other.p_.i);
    return cmp_other(other);
  }
  // The storage order: kinds by rank, INTERVALs field by field.
  Ordering cmp_full(const Value& other) const;
  // Feeds the value into a hasher with `write_u64(uint64_t)` and
  // `write_bytes(const void*, size_t)` (defined in value_hash.hpp).
  template <class Hasher>
  void hash(Hasher& h) const;
  // The value's hash under the engine's own hasher.
  uint64_t hash64() const;

  // The implicit conversion to `target`; nothing when not allowed or when it
  // fails (value_coerce.cpp).
  std::optional<Value> coerce_to(const DataType& target) &&;
  std::optional<Value> coerce_to(const DataType& target) const& { return Value(*this).coerce_to(target); }

 private:
  static constexpr uint8_t kBlockMark = 0xFF;
  Ordering cmp_other(const Value& other) const;
  explicit Value(ValueKind k) : kind_(k) {}
  bool has_block() const { return inline_len_ == kBlockMark; }

  union Payload {
    int64_t i;
    double r;
    bool b;
    int32_t d;
    Interval iv;
    char bytes[kInlineBytes];
    detail::SharedBlock* block;
  };

  ValueKind kind_ = ValueKind::Null;
  uint8_t inline_len_ = 0;  // inline byte count, or kBlockMark when p_.block is held
  Payload p_{};
};

static_assert(sizeof(Value) == 32);

using Row = std::vector<Value>;

// Moves a finished list of floats into a new VECTOR value.
Value shared_f32_from_vec(std::vector<float> floats);

}  // namespace dz::sql
