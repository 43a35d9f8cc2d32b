#include "cli/formatter/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "sql/datetime/number_text.hpp"

namespace dz::cli {

// Not the exact expansion of the binary value: 1e308 prints a one and 308
// zeros, 5e-324 a five after 323 zeros.
std::string real_plain_text(double v) { return sql::shortest_plain(v); }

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
