// The written form of a binary floating-point value as JSON writes a real:
// its shortest round-trip digits, positional between 1e-5 and 1e16,
// scientific elsewhere, always with a fraction or an exponent.
#pragma once

#include <string>
#include <utility>

namespace dz::json {

// The shortest round-trip digits of a finite, non-zero magnitude and its
// decimal exponent (value = d.ddd * 10^exp).
std::pair<std::string, int> shortest_real_digits(double magnitude);
std::pair<std::string, int> shortest_real_digits(float magnitude);

// Sign, digits and exponent laid out as the writer lays out reals.
std::string real_layout(bool negative, const std::string& digits, int exp);

}  // namespace dz::json
