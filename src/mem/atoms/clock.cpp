#include "mem/atoms/clock.hpp"

#include <atomic>
#include <ctime>

namespace dz::mem {
namespace {

std::atomic<ClockFn> g_clock{nullptr};

int64_t wall_clock_micros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1'000;
}

}  // namespace

int64_t unix_now_micros() {
  ClockFn clock = g_clock.load(std::memory_order_relaxed);
  return clock ? clock() : wall_clock_micros();
}

void set_clock_for_testing(ClockFn clock) { g_clock.store(clock, std::memory_order_relaxed); }

}  // namespace dz::mem
