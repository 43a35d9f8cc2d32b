#include "sql/datetime/number_text.hpp"

#include <charconv>
#include <cmath>

namespace dz::sql {

namespace {
template <class F>
std::string render(F x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // The longest fixed text of a double is about 330 characters.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}
}  // namespace

std::string shortest_fixed(double x) { return render(x); }

// The shortest round-trip digits placed in plain notation, padded with
// zeros (1e30 prints a one and thirty zeros, not the exact expansion).
template <class F>
std::string shortest_digits_plain(F x) {
  if (!std::isfinite(x)) return render(x);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = sci.find('e');
  std::string_view mant = sci.substr(0, e);
  const int exp = std::stoi(std::string(sci.substr(e + 1)));
  std::string out;
  if (!mant.empty() && mant[0] == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  // The value is 0.d1d2... times 10^(exp + 1).
  const int point = exp + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

std::string shortest_fixed(float x) { return shortest_digits_plain(x); }

std::string shortest_plain(double x) { return shortest_digits_plain(x); }

std::string real_text(double x) {
  std::string s = render(x);
  if (std::isfinite(x) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace dz::sql
