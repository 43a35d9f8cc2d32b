#include "cli/formatter/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace dz::cli {

std::string real_plain_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string real_json_text(double v) {
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = s.find('e');
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  if (exp >= -5 && exp <= 15) {
    std::string plain = real_plain_text(v);
    if (plain.find('.') == std::string::npos) plain += ".0";
    return plain;
  }
  std::string out(s.substr(0, e));
  out += 'e';
  out += exp < 0 ? '-' : '+';
  out += std::to_string(exp < 0 ? -exp : exp);
  return out;
}

}  // namespace dz::cli
