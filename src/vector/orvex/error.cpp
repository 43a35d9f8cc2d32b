#include "vector/orvex/error.hpp"

#include <charconv>

namespace dz::orvex {

std::string OrvexError::display() const {
  switch (kind) {
    case OrvexErrorKind::InvalidInput: return "invalid input: " + message;
    case OrvexErrorKind::InvalidFormat: return "invalid format: " + message;
    case OrvexErrorKind::Overflow: return "overflow: " + message;
    case OrvexErrorKind::Interrupted: return "interrupted: " + message;
  }
  return message;
}

std::string OrvexError::debug() const {
  const char* name = kind == OrvexErrorKind::InvalidInput    ? "InvalidInput"
                     : kind == OrvexErrorKind::InvalidFormat ? "InvalidFormat"
                     : kind == OrvexErrorKind::Overflow      ? "Overflow"
                                                             : "Interrupted";
  std::string out = std::string(name) + "(\"";
  for (char c : message) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

namespace {
template <class F>
std::string shortest(F v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}
}  // namespace

std::string fmt_float(float v) { return shortest(v); }
std::string fmt_double(double v) { return shortest(v); }

}  // namespace dz::orvex
