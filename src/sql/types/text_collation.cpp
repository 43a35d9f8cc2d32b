#include <cstring>

#include "base/le.hpp"
#include "sql/types/value_order.hpp"

namespace dz::sql {

namespace {

inline uint8_t fold_ascii(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

// On valid UTF-8, bytewise order is code-point order, and only ASCII bytes
// (which never occur inside a multi-byte character) fold; so comparing folded
// bytes is comparing folded code points, and it agrees with `collate_text`.
Ordering compare_nocase(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  auto* p = reinterpret_cast<const uint8_t*>(a.data());
  auto* q = reinterpret_cast<const uint8_t*>(b.data());
  for (size_t i = 0; i < n; ++i) {
    uint8_t x = fold_ascii(p[i]), y = fold_ascii(q[i]);
    if (x != y) return x < y ? Ordering::Less : Ordering::Greater;
  }
  return compare_scalar(a.size(), b.size());
}

std::string_view trim_trailing_spaces(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return s.substr(0, n);
}

// Lower-cases A-Z in place, eight bytes at a time, then the tail bytewise.
void lower_ascii(char* s, size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    auto* p = reinterpret_cast<uint8_t*>(s + i);
    uint64_t w = load_u64(p);
    uint64_t low7 = w & ~kHigh;  // no byte can carry into its neighbour below
    uint64_t ge_a = low7 + kOnes * (0x80 - 'A');
    uint64_t gt_z = low7 + kOnes * (0x80 - 'Z' - 1);
    uint64_t upper = ge_a & ~gt_z & ~w & kHigh;
    store_u64(p, w | (upper >> 2));
  }
  for (; i < n; ++i) s[i] = static_cast<char>(fold_ascii(static_cast<uint8_t>(s[i])));
}

}  // namespace

Ordering compare_bytes(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? Ordering::Less : Ordering::Greater;
  return compare_scalar(a.size(), b.size());
}

Ordering compare_text_collated(Collation c, std::string_view a, std::string_view b) {
  switch (c) {
    case Collation::NoCase: return compare_nocase(a, b);
    case Collation::Rtrim: return compare_bytes(trim_trailing_spaces(a), trim_trailing_spaces(b));
    default: return compare_bytes(a, b);
  }
}

std::string_view collate_text(Collation c, std::string_view text, std::string& scratch) {
  switch (c) {
    case Collation::NoCase:
      scratch.assign(text);
      lower_ascii(scratch.data(), scratch.size());
      return scratch;
    case Collation::Rtrim: return trim_trailing_spaces(text);
    default: return text;
  }
}

std::string collate_text(Collation c, std::string_view text) {
  std::string scratch;
  std::string_view v = collate_text(c, text, scratch);
  if (v.data() == scratch.data()) return scratch;
  return std::string(v);
}

Value collate_value(Collation c, const Value& v) {
  if (v.is(ValueKind::Text) && (c == Collation::NoCase || c == Collation::Rtrim)) {
    std::string scratch;
    return Value::text(collate_text(c, v.as_text(), scratch));
  }
  if (v.is(ValueKind::Interval) && c == Collation::IntervalLength) {
    return Value::interval(normalize_interval(v.as_interval()));
  }
  return v;
}

}  // namespace dz::sql
