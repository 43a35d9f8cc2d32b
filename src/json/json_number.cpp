#include "json/json_number.hpp"

#include <charconv>
#include <cmath>

namespace dz::json {

std::optional<int64_t> read_i64_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  auto magnitude = read_u64_text(text);
  if (!magnitude) return std::nullopt;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (*magnitude > kMaxPositive + 1) return std::nullopt;
    return static_cast<int64_t>(0 - *magnitude);
  }
  if (*magnitude > kMaxPositive) return std::nullopt;
  return static_cast<int64_t>(*magnitude);
}

std::optional<uint64_t> read_u64_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

namespace {

// Whether a decimal text that overflowed the double range did so towards
// zero: the decimal exponent of its first significant digit is negative.
bool is_underflow(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  int64_t lead = 0;  // exponent of the first significant digit, before the written exponent
  bool seen_point = false, seen_digit = false;
  int64_t int_digits = 0, zeros_after_point = 0;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    char c = text[i];
    if (c == '.') {
      seen_point = true;
    } else if (!seen_digit && c == '0') {
      if (seen_point) ++zeros_after_point;
    } else {
      if (!seen_digit && seen_point) lead = -zeros_after_point - 1;
      seen_digit = true;
      if (!seen_point) ++int_digits;
    }
  }
  if (int_digits > 0) lead = int_digits - 1;
  int64_t exp = 0;
  bool exp_negative = false;
  if (i < text.size()) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    for (; i < text.size(); ++i) {
      if (exp < 1'000'000'000) exp = exp * 10 + (text[i] - '0');
    }
  }
  return lead + (exp_negative ? -exp : exp) < 0;
}

}  // namespace

std::optional<double> read_double_text(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  if (body.empty()) return std::nullopt;
  char first = body.front() == '-' && body.size() > 1 ? body[1] : body.front();
  if (first < '0' || first > '9') return std::nullopt;  // no "inf", "nan" or ".5"
  double v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (r.ptr != body.data() + body.size()) return std::nullopt;
  if (r.ec == std::errc::result_out_of_range) {
    if (!is_underflow(body)) return std::nullopt;
    return body.front() == '-' ? -0.0 : 0.0;
  }
  if (r.ec != std::errc() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace dz::json
