// Orders, collations and interval lengths of SQL values. `Value::cmp` and
// `Value::cmp_full` are declared with `Value`; these are their companions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sql/types/collation.hpp"
#include "sql/types/ordering.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

// Two INTEGER/REAL values as numbers under IEEE rules: nothing (unordered)
// when a NaN takes part or when either value is not a number.
std::optional<Ordering> compare_numeric(const Value& a, const Value& b);

// Lexicographic comparison of two lists under `Value::cmp_full`; a proper
// prefix is less.
Ordering compare_value_lists(std::span<const Value> a, std::span<const Value> b);

// Compares two texts under a collation without building copies.
Ordering compare_text_collated(Collation c, std::string_view a, std::string_view b);
inline Ordering compare_text_collated(Collation c, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return compare_text_collated(c, std::string_view(reinterpret_cast<const char*>(a.data()), a.size()),
                               std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Unsigned bytewise over the shorter length, then the shorter first.
Ordering compare_bytes(std::string_view a, std::string_view b);

// The collated form of a text, whose bytewise order is the collated order:
// NOCASE lowers A-Z (into `scratch`, and the result views it), RTRIM drops
// trailing spaces (a view of the input), any other code returns the input.
std::string_view collate_text(Collation c, std::string_view text, std::string& scratch);
// The same as an owned string.
std::string collate_text(Collation c, std::string_view text);

// A TEXT under NOCASE or RTRIM becomes its collated text; an INTERVAL under
// IntervalLength its normalised form; anything else is returned unchanged.
Value collate_value(Collation c, const Value& v);

// The length of an interval in microseconds with 30-day months, exactly.
__int128 interval_length_micros(const Interval& iv);
// The interval of the same length with as much as possible in microseconds,
// then whole days, then 30-day months; equal lengths give equal forms.
Interval normalize_interval(const Interval& iv);

// The IEEE-754 total order of two floats (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN).
Ordering total_order_f32(float a, float b);
Ordering total_order_f64(double a, double b);

}  // namespace dz::sql
