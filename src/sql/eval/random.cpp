// RANDOM(): SplitMix64 per thread, seeded from the wall clock and the thread
// id through SipHash-1-3 under zero keys.
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "base/chacha.hpp"
#include "sql/datetime/zones.hpp"
#include "sql/eval/functions.hpp"

namespace dz::sql {

namespace {

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

// SipHash-1-3 of two little-endian words under the zero key.
uint64_t siphash13_zero_key(uint64_t w0, uint64_t w1) {
  uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL;
  uint64_t v2 = 0x6c7967656e657261ULL, v3 = 0x7465646279746573ULL;
  for (uint64_t m : {w0, w1}) {
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  const uint64_t last = static_cast<uint64_t>(16) << 56;
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

struct RandomState {
  bool seeded = false;
  uint64_t state = 0;
};
thread_local RandomState t_random;

}  // namespace

int64_t sql_random() {
  if (!t_random.seeded) {
    const uint64_t now = static_cast<uint64_t>(wall_clock_micros());
    const uint64_t tid = std::hash<std::thread::id>{}(std::this_thread::get_id());
    t_random.state = siphash13_zero_key(now, tid);
    t_random.seeded = true;
  }
  const uint64_t z = dz::splitmix64(t_random.state);
  t_random.state += 0x9E3779B97F4A7C15ULL;
  int64_t r;
  std::memcpy(&r, &z, sizeof r);
  return r == INT64_MIN ? INT64_MAX : r;
}

}  // namespace dz::sql
