// "Now" of the memory engine: wall-clock microseconds since the Unix epoch
// (whole seconds x 1,000,000 + nanoseconds / 1,000), 0 before the epoch,
// taken once per operation. Tests may replace the clock to pin expiry edges.
#pragma once

#include <cstdint>

namespace dz::mem {

int64_t unix_now_micros();

// Replaces the clock for the whole process; null restores the wall clock.
// For tests only: not synchronised with running operations.
using ClockFn = int64_t (*)();
void set_clock_for_testing(ClockFn clock);

}  // namespace dz::mem
