// Runs body(i) for i in [0, n) on a pool. An exception thrown by a task (out
// of memory) stops the remaining indices and is rethrown on the calling
// thread, so it unwinds through the caller's buffers instead of killing the
// process from a worker thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>

#include "base/thread_pool.hpp"

namespace dz::orvex {

template <class Body, class Skip>
void run_indexed(ThreadPool& pool, size_t n, Body&& body, Skip&& skip) {
  std::atomic<bool> failed{false};
  std::exception_ptr first;
  std::mutex m;
  pool.run(
      n,
      [&](size_t i) {
        try {
          body(i);
        } catch (...) {
          std::lock_guard lock(m);
          if (!first) first = std::current_exception();
          failed.store(true);
        }
      },
      [&](size_t i) { return failed.load(std::memory_order_relaxed) || skip(i); });
  if (first) std::rethrow_exception(first);
}

template <class Body>
void run_indexed(ThreadPool& pool, size_t n, Body&& body) {
  run_indexed(pool, n, std::forward<Body>(body), [](size_t) { return false; });
}

}  // namespace dz::orvex
