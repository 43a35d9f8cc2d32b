// The ANN library's error value: a kind and an owned message. Every fallible
// orvex operation returns one instead of throwing.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.hpp"

namespace dz::orvex {

// Interrupted: a build stopped at its caller's cancel flag.
enum class OrvexErrorKind : uint8_t { InvalidInput = 0, InvalidFormat = 1, Overflow = 2, Interrupted = 3 };

struct OrvexError {
  OrvexErrorKind kind;
  std::string message;

  static OrvexError invalid_input(std::string m) { return {OrvexErrorKind::InvalidInput, std::move(m)}; }
  static OrvexError invalid_format(std::string m) { return {OrvexErrorKind::InvalidFormat, std::move(m)}; }
  static OrvexError overflow(std::string m) { return {OrvexErrorKind::Overflow, std::move(m)}; }
  static OrvexError interrupted() { return {OrvexErrorKind::Interrupted, "the build was cancelled"}; }

  // "invalid input: ...", "invalid format: ...", "overflow: ..." or
  // "interrupted: ...".
  std::string display() const;
  // The variant name with the message quoted, e.g. Overflow("...").
  std::string debug() const;

  bool operator==(const OrvexError&) const = default;
};

template <class T>
using OrvexResult = Result<T, OrvexError>;

// Decimal text of a float: the shortest form that reads back to the same value.
std::string fmt_float(float v);
std::string fmt_double(double v);

}  // namespace dz::orvex
