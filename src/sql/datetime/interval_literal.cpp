// INTERVAL literal texts: ISO 8601 durations ("P1Y2M3DT4H5M6S") and the
// verbose form of number-unit pairs and clock fields ("1 day 04:05:06 ago").
#include <cmath>
#include <string>
#include <vector>

#include "sql/datetime/limits.hpp"
#include "sql/datetime/literals.hpp"
#include "sql/json/path_arg.hpp"

namespace dz::sql {

namespace {

struct Number {
  int64_t whole = 0;
  double frac = 0.0;  // carries the number's sign
};

enum class NumberError { None, Malformed, Range };

NumberError read_number(std::string_view s, Number& out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  size_t int_digits = 0, frac_digits = 0;
  unsigned __int128 whole = 0;
  bool too_big = false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    whole = whole * 10 + static_cast<unsigned>(s[i] - '0');
    if (whole > (static_cast<unsigned __int128>(1) << 63)) too_big = true;
    ++i;
    ++int_digits;
  }
  std::string frac_text = "0.";
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      frac_text.push_back(s[i]);
      ++i;
      ++frac_digits;
    }
  }
  if (i != s.size() || int_digits + frac_digits == 0) return NumberError::Malformed;
  if (too_big || (!neg && whole > static_cast<unsigned __int128>(INT64_MAX))) return NumberError::Range;
  out.whole = neg ? static_cast<int64_t>(-static_cast<__int128>(whole)) : static_cast<int64_t>(whole);
  const double f = frac_digits == 0 ? 0.0 : std::strtod(frac_text.c_str(), nullptr);
  out.frac = neg ? -f : f;
  return NumberError::None;
}

// Rounds toward the nearer microsecond; exact halves toward zero.
int64_t round_micro(double x) {
  const int64_t n = dt::saturating_trunc(x);
  const double rest = x - static_cast<double>(n);
  if (rest > 0.5) return n + 1;
  if (rest < -0.5) return n - 1;
  return n;
}

int32_t clamp_i32(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 2147483647.0) return INT32_MAX;
  if (x <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(x);
}

struct Accum {
  int32_t years = 0, months = 0, days = 0;
  int64_t micros = 0;

  bool add_years(int64_t v) { return add32(years, v); }
  bool add_months(int64_t v) { return add32(months, v); }
  bool add_days(int64_t v) { return add32(days, v); }
  bool add_micros(int64_t v) {
    auto r = dt::checked_add(micros, v);
    if (!r) return false;
    micros = *r;
    return true;
  }
  bool day_cascade(double x) {
    const int32_t w = clamp_i32(std::trunc(x));
    return add_days(w) && add_micros(round_micro((x - w) * static_cast<double>(dt::kMicrosPerDay)));
  }
  bool scaled_micros(const Number& n, int64_t unit) {
    auto whole = dt::checked_mul(n.whole, unit);
    return whole && add_micros(*whole) && add_micros(round_micro(n.frac * static_cast<double>(unit)));
  }
  // Every v passed here is far inside 64 bits, so the sum cannot wrap.
  static bool add32(int32_t& field, int64_t v) {
    auto r = dt::to_i32(static_cast<int64_t>(field) + v);
    if (!r) return false;
    field = *r;
    return true;
  }
  bool negate() {
    if (years == INT32_MIN || months == INT32_MIN || days == INT32_MIN || micros == INT64_MIN) return false;
    years = -years;
    months = -months;
    days = -days;
    micros = -micros;
    return true;
  }
  std::optional<Interval> finish() const {
    auto m = dt::to_i32(static_cast<int64_t>(years) * 12 + months);
    if (!m) return std::nullopt;
    return Interval{*m, days, micros};
  }
};

// Applies one unit to a number. Units: 'Y' years, 'M' months, 'W' weeks,
// 'D' days, 'h' hours, 'm' minutes, 's' seconds, 'l' milliseconds,
// 'u' microseconds. False on overflow.
bool apply_unit(Accum& a, char unit, const Number& n) {
  auto fits32 = [&] { return n.whole >= INT32_MIN && n.whole <= INT32_MAX; };
  switch (unit) {
    case 'Y':
      if (!fits32() || !a.add_years(n.whole)) return false;
      return a.add_months(clamp_i32(std::nearbyint(n.frac * 12.0)));
    case 'M':
      if (!fits32() || !a.add_months(n.whole)) return false;
      return a.day_cascade(n.frac * 30.0);
    case 'W': {
      if (!fits32()) return false;
      auto d = dt::checked_mul(n.whole, 7);
      if (!d || !a.add_days(*d)) return false;
      return a.day_cascade(n.frac * 7.0);
    }
    case 'D':
      if (!fits32() || !a.add_days(n.whole)) return false;
      return a.day_cascade(n.frac);
    case 'h': return a.scaled_micros(n, dt::kMicrosPerHour);
    case 'm': return a.scaled_micros(n, dt::kMicrosPerMinute);
    case 's': return a.scaled_micros(n, dt::kMicrosPerSecond);
    case 'l': return a.scaled_micros(n, 1000);
    case 'u': return a.scaled_micros(n, 1);
  }
  return false;
}

char verbose_unit(std::string_view u) {
  static constexpr struct {
    std::string_view name;
    char unit;
  } kUnits[] = {
      {"y", 'Y'},      {"yr", 'Y'},          {"yrs", 'Y'},          {"year", 'Y'},         {"years", 'Y'},
      {"mon", 'M'},    {"mons", 'M'},        {"month", 'M'},        {"months", 'M'},       {"w", 'W'},
      {"week", 'W'},   {"weeks", 'W'},       {"d", 'D'},            {"day", 'D'},          {"days", 'D'},
      {"h", 'h'},      {"hr", 'h'},          {"hrs", 'h'},          {"hour", 'h'},         {"hours", 'h'},
      {"m", 'm'},      {"min", 'm'},         {"mins", 'm'},         {"minute", 'm'},       {"minutes", 'm'},
      {"s", 's'},      {"sec", 's'},         {"secs", 's'},         {"second", 's'},       {"seconds", 's'},
      {"ms", 'l'},     {"millisecond", 'l'}, {"milliseconds", 'l'}, {"us", 'u'},           {"microsecond", 'u'},
      {"microseconds", 'u'},
  };
  for (const auto& e : kUnits) {
    if (e.name == u) return e.unit;
  }
  return 0;
}

SqlError interval_error(std::string text) { return SqlError::invalid_interval_literal(std::move(text)); }

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "[+-]H:M[:S[.F]]" in microseconds.
Result<int64_t, SqlError> read_clock_field(std::string_view token) {
  std::string_view t = token;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  std::vector<std::string_view> parts;
  while (true) {
    const size_t colon = t.find(':');
    parts.push_back(t.substr(0, colon));
    if (colon == std::string_view::npos) break;
    t.remove_prefix(colon + 1);
  }
  auto invalid = [&] { return fail(interval_error("invalid time field: " + std::string(token))); };
  auto range = [&] { return fail(interval_error("field value out of range: " + std::string(token))); };
  if (parts.size() < 2 || parts.size() > 3) return invalid();
  if (!all_digits(parts[0]) || !all_digits(parts[1])) return invalid();
  std::string_view sec_whole, sec_frac;
  if (parts.size() == 3) {
    const size_t dot = parts[2].find('.');
    sec_whole = parts[2].substr(0, dot);
    if (dot != std::string_view::npos) {
      sec_frac = parts[2].substr(dot + 1);
      if (!sec_frac.empty() && !all_digits(sec_frac)) return invalid();
    }
    if (!all_digits(sec_whole)) return invalid();
  }
  int64_t hours = 0;
  for (char c : parts[0]) {
    auto next = dt::checked_mul(hours, 10);
    next = next ? dt::checked_add(*next, c - '0') : std::nullopt;
    if (!next) return range();
    hours = *next;
  }
  if (parts[1].size() > 2 || std::stoi(std::string(parts[1])) > 59) return range();
  const int64_t minutes = std::stoi(std::string(parts[1]));
  int64_t seconds = 0, frac = 0;
  if (parts.size() == 3) {
    if (sec_whole.size() > 2 || std::stoi(std::string(sec_whole)) > 60) return range();
    seconds = std::stoi(std::string(sec_whole));
    if (!sec_frac.empty()) {
      frac = static_cast<int64_t>(std::nearbyint(std::strtod(("0." + std::string(sec_frac)).c_str(), nullptr) * 1e6));
    }
  }
  auto total = dt::checked_mul(hours, dt::kMicrosPerHour);
  total = total ? dt::checked_add(*total, minutes * dt::kMicrosPerMinute + seconds * dt::kMicrosPerSecond + frac)
                : std::nullopt;
  if (!total) return range();
  return neg ? -*total : *total;
}

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

Result<Interval, SqlError> parse_verbose(std::string_view trimmed) {
  std::string norm(trimmed);
  for (char& c : norm) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  std::string_view text = norm;
  if (!text.empty() && text[0] == '@') text = trim_unicode_whitespace(text.substr(1));
  bool ago = false;
  if (text.size() > 3 && text.ends_with(" ago")) {
    text = trim_unicode_whitespace(text.substr(0, text.size() - 4));
    ago = true;
  }
  const std::string normalised(text);
  auto range = [&] { return fail(interval_error("field value out of range: " + normalised)); };
  std::vector<std::string_view> tokens;
  for (size_t i = 0; i < text.size();) {
    while (i < text.size() && is_space(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  Accum a;
  for (size_t i = 0; i < tokens.size();) {
    const std::string_view tok = tokens[i];
    if (tok.find(':') != std::string_view::npos) {
      const int64_t micros = DZ_TRY(read_clock_field(tok));
      if (!a.add_micros(micros)) return range();
      ++i;
      continue;
    }
    Number n;
    switch (read_number(tok, n)) {
      case NumberError::Malformed: return fail(interval_error("invalid number: " + std::string(tok)));
      case NumberError::Range: return fail(interval_error("field value out of range: " + std::string(tok)));
      case NumberError::None: break;
    }
    if (i + 1 >= tokens.size()) return fail(interval_error("missing unit after '" + std::string(tok) + "'"));
    std::string_view unit = tokens[i + 1];
    while (!unit.empty() && unit.back() == ',') unit.remove_suffix(1);
    const char u = verbose_unit(unit);
    if (u == 0) return fail(interval_error("unknown unit: " + std::string(unit)));
    if (!apply_unit(a, u, n)) return range();
    i += 2;
  }
  if (ago && !a.negate()) return range();
  auto r = a.finish();
  if (!r) return range();
  return *r;
}

size_t utf8_len(unsigned char c) { return c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4; }

Result<Interval, SqlError> parse_iso(std::string_view rest, bool negative) {
  auto range = [&] { return fail(interval_error("field value out of range: " + std::string(rest))); };
  Accum a;
  bool in_time = false;
  std::string pending;
  for (size_t i = 0; i < rest.size();) {
    const char c = rest[i];
    if (c == 'T') {
      if (!pending.empty()) return fail(interval_error("trailing number without unit: " + pending));
      in_time = true;
      ++i;
      continue;
    }
    if (c == '-' || c == '.' || (c >= '0' && c <= '9')) {
      pending.push_back(c);
      ++i;
      continue;
    }
    const size_t len = std::min(utf8_len(static_cast<unsigned char>(c)), rest.size() - i);
    const std::string ch(rest.substr(i, len));
    i += len;
    if (pending.empty()) return fail(interval_error("expected number before '" + ch + "'"));
    Number n;
    switch (read_number(pending, n)) {
      case NumberError::Malformed: return fail(interval_error("invalid number: " + pending));
      case NumberError::Range: return range();
      case NumberError::None: break;
    }
    pending.clear();
    char unit = 0;
    if (!in_time && (c == 'Y' || c == 'M' || c == 'W' || c == 'D')) unit = c;
    if (in_time && c == 'H') unit = 'h';
    if (in_time && c == 'M') unit = 'm';
    if (in_time && c == 'S') unit = 's';
    if (unit == 0) {
      return fail(interval_error("unknown unit '" + ch + "' (in_time=" + (in_time ? "true" : "false") + ")"));
    }
    if (!apply_unit(a, unit, n)) return range();
  }
  if (!pending.empty()) return fail(interval_error("trailing number without unit: " + pending));
  if (negative && !a.negate()) return range();
  auto r = a.finish();
  if (!r) return range();
  return *r;
}

}  // namespace

Result<Interval, SqlError> parse_interval_literal(std::string_view text) {
  const std::string_view t = trim_unicode_whitespace(text);
  if (t.empty()) return fail(interval_error("empty interval"));
  if (t[0] == 'P') return parse_iso(t.substr(1), false);
  if (t.size() > 1 && t[0] == '-' && t[1] == 'P') return parse_iso(t.substr(2), true);
  return parse_verbose(t);
}

}  // namespace dz::sql
