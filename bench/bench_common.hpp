// What the C++ benchmarks share: wall time, stopping the run on an error
// value, fixed keys and our engine in memory without syncing. A benchmark
// checks nothing, so every failure ends the run with its message.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/io/memory_io.hpp"
#include "txn/manager.hpp"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

// The value of `r`, or the end of the run with its error's text.
template <class T, class E>
T must(dz::Result<T, E> r) {
  if (!r) die(r.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// A fixed key whose bytes count up from `fill`: runs are repeatable.
inline dz::storage::Key32 key_of(uint8_t fill) {
  std::array<uint8_t, 32> b;
  for (size_t i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(fill + i);
  return dz::storage::Key32(std::span<const uint8_t, 32>(b));
}

// Our engine over memory, sync off, `cache_pages` pages of cache.
inline std::unique_ptr<dz::txn::TxnManager> memory_engine(size_t cache_pages = 4096) {
  const dz::storage::Key32 data = key_of(1), mac = key_of(2);
  return must(dz::txn::TxnManager::create(std::make_unique<dz::storage::MemoryIo>(), data, mac, 7, 1,
                                          dz::storage::hmac_sha256_key_over_32(mac, data), cache_pages,
                                          dz::txn::SyncMode::Off));
}

}  // namespace bench
