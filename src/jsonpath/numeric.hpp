// Exact decimal numbers of the path language. Path numbers travel as JSON
// number texts; every operation parses its operands' texts, computes exactly
// and renders the result back to text. Scales are behaviour: 1.50 + 1 is 2.50.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace dz::jsonpath {

enum class NumericFailure : uint8_t { DivisionByZero, Overflow };

struct Numeric {
  static constexpr int64_t kMaxPoint = 131072;
  static constexpr uint32_t kMaxScale = 16383;

  std::string digits = "0";  // ASCII coefficient, no leading '0' unless zero
  int64_t point = 0;         // value = 0.d1d2...dn x 10^point
  uint32_t scale = 0;        // fraction digits shown
  bool negative = false;     // never set for zero

  static std::optional<Numeric> parse(std::string_view text);
  // Normalises a coefficient: strips leading zeros and checks the point limit.
  static std::optional<Numeric> make(bool negative, std::string_view ascii_digits, int64_t point, uint32_t scale);
  // The value D x 10^-scale for the ASCII integer D.
  static std::optional<Numeric> from_digits(bool negative, std::string_view ascii_digits, uint32_t scale);

  bool is_zero() const { return digits == "0"; }
  std::string fmt_display(int64_t fraction_digits) const;
  std::string canonical() const { return fmt_display(scale); }
  // Rounds half away from zero to `fraction_digits` (negative rounds to tens,
  // hundreds...). The scale is left as it is.
  void round_to_scale(int64_t fraction_digits);
  // The value x 10^s as an ASCII integer; absent when fraction digits would
  // remain.
  std::optional<std::string> scaled_digits(uint32_t s) const;
  // The integer part, truncated toward zero ("0" below one).
  std::string integer_digits() const;

  // Text-level operations on JSON number texts.
  static Result<std::strong_ordering, NumericFailure> cmp(std::string_view a, std::string_view b);
  static Result<std::string, NumericFailure> add(std::string_view a, std::string_view b);
  static Result<std::string, NumericFailure> sub(std::string_view a, std::string_view b);
  static Result<std::string, NumericFailure> mul(std::string_view a, std::string_view b);
  static Result<std::string, NumericFailure> div(std::string_view a, std::string_view b);
  static Result<std::string, NumericFailure> rem(std::string_view a, std::string_view b);
  static Result<std::string, NumericFailure> neg(std::string_view a);
  static Result<std::string, NumericFailure> abs(std::string_view a);
  // Rounded to `scale` digits and checked against `precision`; absent when out
  // of range, unparsable or too large for the precision.
  static std::optional<std::string> decimal_text(std::string_view text, int32_t precision, int32_t scale);
  static std::optional<int64_t> to_int64_rounded(std::string_view text);
};

Result<std::string, NumericFailure> numeric_ceiling_floor_text(std::string_view text, bool ceiling);

struct PrefixedInteger {
  uint64_t magnitude = 0;
  bool negative = false;
  bool overflow = false;  // the magnitude is then the limit for the sign
};
// An integer with optional sign and 0b/0o/0x prefix and single underscores
// before digits; absent when the text is no such integer.
std::optional<PrefixedInteger> parse_prefixed_integer(std::string_view text, uint64_t max_positive,
                                                      uint64_t max_negative);
// Reads a prefixed integer into a signed 64-bit value within the given limits.
std::optional<int64_t> parse_int_within(std::string_view text, uint64_t max_positive, uint64_t max_negative);

// A finite double from decimal or hexadecimal floating text; absent for
// infinities, NaN, overflow and non-zero values that underflow to zero.
std::optional<double> parse_double_text(std::string_view text);

// The ASCII white space of numeric texts: bytes 9 to 13 and 32.
std::string_view trim_ascii_space(std::string_view s);

}  // namespace dz::jsonpath
