// The shortest decimal texts of a 64-bit float that read back as the same
// value, in the two styles the shell prints.
#pragma once

#include <string>

namespace dz::cli {

// Positional notation, never an exponent, no point for whole numbers:
// 1 for 1.0, 0.0000001 for 1e-7, -0 for negative zero; NaN, inf, -inf.
std::string real_plain_text(double v);

// JSON style: plain with at least one digit after the point while the first
// significant digit's power of ten lies in -5..15 (1.0, 0.00001), else
// scientific with a signed exponent (1e+16, 1.5e-7); 0.0 and -0.0.
// Requires: v is finite.
std::string real_json_text(double v);

}  // namespace dz::cli
