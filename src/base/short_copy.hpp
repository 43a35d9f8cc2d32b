// Copies of the few bytes a key or value mostly holds, for loops that copy
// one per row. Where the compiler knows a bound on a copy's length (a key
// checked against its limit), it writes `memcpy` out as `rep movs`, whose
// start-up costs tens of cycles: more than moving the 8-byte keys and
// values of most rows. Up to 32 bytes go here as two overlapping moves;
// longer copies go to the library's `memcpy`, which is fast for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dz {

namespace short_copy_detail {

// Out of line, so the length's bound stays unknown here and the call is
// the library's.
[[gnu::noinline]] inline void copy_long(uint8_t* to, const uint8_t* from, size_t n) { std::memcpy(to, from, n); }

template <size_t W>
inline void move_two(uint8_t* to, const uint8_t* from, size_t n) {
  uint8_t head[W], tail[W];
  std::memcpy(head, from, W);
  std::memcpy(tail, from + n - W, W);
  std::memcpy(to, head, W);
  std::memcpy(to + n - W, tail, W);
}

}  // namespace short_copy_detail

// Copies `n` bytes from `from` to `to`; the two ranges do not overlap.
inline void copy_short(uint8_t* to, const uint8_t* from, size_t n) {
  using namespace short_copy_detail;
  if (n >= 16) {
    if (n <= 32) return move_two<16>(to, from, n);
    return copy_long(to, from, n);
  }
  if (n >= 8) return move_two<8>(to, from, n);
  if (n >= 4) return move_two<4>(to, from, n);
  if (n == 0) return;
  // 1 to 3 bytes: the first, the middle and the last.
  to[0] = from[0];
  to[n / 2] = from[n / 2];
  to[n - 1] = from[n - 1];
}

}  // namespace dz
