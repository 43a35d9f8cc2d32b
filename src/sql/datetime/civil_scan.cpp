#include "sql/datetime/civil_scan.hpp"

#include <cmath>

#include "datetime/civil.hpp"

namespace dz::sql::dt {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads 1..max_digits digits; nullptr on success.
const char* read_number(std::string_view text, size_t& pos, size_t max_digits, int64_t& out) {
  if (pos >= text.size()) return kReasonShort;
  size_t n = 0;
  int64_t v = 0;
  while (pos < text.size() && n < max_digits && is_digit(text[pos])) {
    v = v * 10 + (text[pos] - '0');
    ++pos;
    ++n;
  }
  if (n == 0) return kReasonInvalid;
  out = v;
  return nullptr;
}

const char* read_field(std::string_view text, size_t& pos, int64_t lo, int64_t hi, uint32_t& out) {
  int64_t v = 0;
  if (const char* r = read_number(text, pos, 2, v)) return r;
  if (v < lo || v > hi) return kReasonRange;
  out = static_cast<uint32_t>(v);
  return nullptr;
}

}  // namespace

const char* scan_civil(std::string_view text, std::string_view format, CivilFields& out) {
  CivilFields f;
  size_t pos = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      if (pos >= text.size()) return kReasonShort;
      if (text[pos] != c) return kReasonInvalid;
      ++pos;
      continue;
    }
    const char d = format[++i];
    const char* r = nullptr;
    switch (d) {
      case 'Y': r = read_number(text, pos, 6, f.year); break;
      case 'm': r = read_field(text, pos, 1, 12, f.month); break;
      case 'd': r = read_field(text, pos, 1, 31, f.day); break;
      case 'H': r = read_field(text, pos, 0, 23, f.hour); break;
      case 'M': r = read_field(text, pos, 0, 59, f.minute); break;
      case 'S': r = read_field(text, pos, 0, 59, f.second); break;
      case '.': {
        ++i;  // the 'f'
        if (pos < text.size() && text[pos] == '.') {
          ++pos;
          size_t n = 0;
          uint32_t v = 0;
          while (pos < text.size() && is_digit(text[pos])) {
            if (n < 9) v = v * 10 + static_cast<uint32_t>(text[pos] - '0');
            ++pos;
            ++n;
          }
          if (n == 0) return pos >= text.size() ? kReasonShort : kReasonInvalid;
          if (n > 9) return kReasonTrailing;
          for (size_t k = n; k < 9; ++k) v *= 10;
          f.nanos = v;
        }
        break;
      }
      default: return kReasonInvalid;
    }
    if (r != nullptr) return r;
  }
  if (pos != text.size()) return kReasonTrailing;
  out = f;
  return nullptr;
}

bool literal_date_in_range(const CivilFields& f) {
  if (f.year < -9999 || f.year > 9999) return false;
  return f.day <= datetime::days_in_month(f.year, f.month);
}

int64_t civil_days(const CivilFields& f) { return datetime::days_from_civil(f.year, f.month, f.day); }

int64_t round_nanos_to_micros(uint32_t nanos) {
  return static_cast<int64_t>(std::nearbyint(static_cast<double>(nanos) / 1e9 * 1e6));
}

int64_t civil_time_micros(const CivilFields& f) {
  return (static_cast<int64_t>(f.hour) * 3600 + f.minute * 60 + f.second) * 1'000'000 + round_nanos_to_micros(f.nanos);
}

}  // namespace dz::sql::dt
