#include <charconv>
#include <cmath>
#include <string>

#include "llm/lib/canonical.hpp"

namespace dz::llm {

std::string format_f32(float value) {
  std::string out;
  if (std::signbit(value)) out += '-';
  if (value == 0.0f) return out + "0.0";
  // Scientific form of the shortest round-trip digits of the float itself:
  // "d.ddde±xx". Digits and exponent are taken apart and laid out anew.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int e = 0;
  std::string_view exp_text = sci.substr(epos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), e);
  const int n = static_cast<int>(digits.size());

  if (e < -6 || e > 12) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += e < 0 ? "e-" : "e+";
    out += std::to_string(e < 0 ? -e : e);
  } else if (e >= n - 1) {
    out += digits;
    out.append(static_cast<size_t>(e - n + 1), '0');
    out += ".0";
  } else if (e >= 0) {
    out.append(digits, 0, static_cast<size_t>(e + 1));
    out += '.';
    out.append(digits, static_cast<size_t>(e + 1));
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-e - 1), '0');
    out += digits;
  }
  return out;
}

json::JsonValue f32_json(float value) {
  if (!std::isfinite(value)) return json::JsonValue::null();
  return json::JsonValue::number_from_valid_text(format_f32(value));
}

}  // namespace dz::llm
