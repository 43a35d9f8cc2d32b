// Shortest round-trip decimal text of floating-point numbers in plain
// positional notation (never an exponent).
#pragma once

#include <string>

namespace dz::sql {

// "0.1", "100000000000000000000", "-2.5"; NaN and infinities as "NaN",
// "inf" and "-inf".
std::string shortest_fixed(double x);
std::string shortest_fixed(float x);
// A double's shortest round-trip digits in plain notation: 1e39 prints a one
// and 39 zeros, where `shortest_fixed` prints the exact expansion.
std::string shortest_plain(double x);

// The text of a REAL value: a whole finite number keeps one decimal ("3.0",
// "-0.0"), anything else is `shortest_fixed`.
std::string real_text(double x);

}  // namespace dz::sql
