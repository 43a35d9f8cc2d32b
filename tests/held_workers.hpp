// Pool workers held back on purpose, for tests of the road whose caller
// takes over late indices: installed with
// ThreadPool::hold_back_workers_for_testing, each first run on a worker
// waits for the test's release. The deadline only turns a caller that waits
// for a held run into a failure instead of a hang.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

namespace dz::held_workers {

inline std::atomic<bool> g_release{false};
inline std::atomic<bool> g_release_timed_out{false};
inline std::atomic<size_t> g_held{0};

inline void hold_until_released(size_t) {
  g_held.fetch_add(1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!g_release.load()) {
    if (std::chrono::steady_clock::now() > deadline) {
      g_release_timed_out.store(true);
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

}  // namespace dz::held_workers
