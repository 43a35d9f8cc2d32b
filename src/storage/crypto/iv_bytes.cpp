#include "storage/crypto/iv_bytes.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "storage/crypto/keys.hpp"

namespace dz::storage {
namespace {

// Bumped in every child a fork makes: a child must never hand out the
// random bytes its parent drew before the fork, or both would seal under
// the same IVs.
std::atomic<uint64_t> g_forks{0};
void count_fork() { g_forks.fetch_add(1, std::memory_order_relaxed); }

// A draw costs about 3 us whatever its size up to a kilobyte (5.6 us for
// 4 KiB), while a small commit needs 16 bytes a frame, about a hundred, and
// a sealed atom 16. IVs are stored in the clear, so holding the next ones
// in memory reveals nothing a frame or a sealed value will not show.
struct IvBytes {
  std::array<uint8_t, 4096> bytes{};
  size_t used = 4096;
  uint64_t forks = 0;
};
thread_local IvBytes t_iv_bytes;

}  // namespace

void take_iv_bytes(std::span<uint8_t> out) {
  static std::once_flag registered;
  std::call_once(registered, [] {
    if (pthread_atfork(nullptr, nullptr, count_fork) != 0) std::abort();
  });
  IvBytes& pool = t_iv_bytes;
  if (out.size() > pool.bytes.size()) {
    random_bytes(out);
    return;
  }
  const uint64_t forks = g_forks.load(std::memory_order_relaxed);
  if (pool.forks != forks) {
    pool.forks = forks;
    pool.used = pool.bytes.size();
  }
  if (pool.bytes.size() - pool.used < out.size()) {
    random_bytes(pool.bytes);
    pool.used = 0;
  }
  std::memcpy(out.data(), pool.bytes.data() + pool.used, out.size());
  pool.used += out.size();
}

}  // namespace dz::storage
