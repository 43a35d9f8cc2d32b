// Single-precision dot products of a vector with four others for the
// screening estimates of construction, in sixteen lanes where the
// processor has AVX-512 (pruning a list scores each candidate against the
// vectors already kept, which sit in the cache, so the sums themselves are
// the cost), else as `dot_f32_x4` sums them. Any lane order is allowed:
// each product passes through at most n + 8 roundings either way, the
// error `dot_estimate_error` bounds.
#pragma once

#include <span>

namespace dz::orvex {

void dot_estimates_x4(std::span<const float> a, const float* const b[4], float out[4]);

}  // namespace dz::orvex
