#include "json/real_text.hpp"

#include <charconv>
#include <string_view>

namespace dz::json {

namespace {

template <typename F>
std::pair<std::string, int> shortest_digits(F magnitude) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  std::string_view exp_text = sci.substr(epos + 1);
  const bool negative = exp_text.front() == '-';
  if (exp_text.front() == '+' || exp_text.front() == '-') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  return {digits, negative ? -exp : exp};
}

}  // namespace

std::pair<std::string, int> shortest_real_digits(double magnitude) { return shortest_digits(magnitude); }
std::pair<std::string, int> shortest_real_digits(float magnitude) { return shortest_digits(magnitude); }

std::string real_layout(bool negative, const std::string& digits, int exp) {
  std::string out = negative ? "-" : "";
  const int n = static_cast<int>(digits.size());
  if (exp >= 0 && exp <= 15) {
    if (n <= exp + 1) {
      out += digits;
      out.append(static_cast<size_t>(exp + 1 - n), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<size_t>(exp + 1));
      out.push_back('.');
      out.append(digits, static_cast<size_t>(exp + 1));
    }
  } else if (exp >= -5 && exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    out += std::to_string(exp < 0 ? -exp : exp);
  }
  return out;
}

}  // namespace dz::json
