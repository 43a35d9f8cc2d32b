#include "storage/crypto/sha256_lanes.hpp"

#include <immintrin.h>

namespace dz::storage::sha256_lanes {

namespace {

constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

#define DZ_LANES_TARGET __attribute__((target("avx512f,avx512bw")))

// Truth tables of vpternlogd: a ^ b ^ c, choose (a ? b : c), majority.
constexpr int kXor3 = 0x96;
constexpr int kChoose = 0xca;
constexpr int kMajority = 0xe8;

DZ_LANES_TARGET inline __m512i xor3(__m512i a, __m512i b, __m512i c) {
  return _mm512_ternarylogic_epi32(a, b, c, kXor3);
}

DZ_LANES_TARGET inline __m512i small_sigma0(__m512i x) {
  return xor3(_mm512_ror_epi32(x, 7), _mm512_ror_epi32(x, 18), _mm512_srli_epi32(x, 3));
}

DZ_LANES_TARGET inline __m512i small_sigma1(__m512i x) {
  return xor3(_mm512_ror_epi32(x, 17), _mm512_ror_epi32(x, 19), _mm512_srli_epi32(x, 10));
}

DZ_LANES_TARGET inline __m512i big_sigma0(__m512i x) {
  return xor3(_mm512_ror_epi32(x, 2), _mm512_ror_epi32(x, 13), _mm512_ror_epi32(x, 22));
}

DZ_LANES_TARGET inline __m512i big_sigma1(__m512i x) {
  return xor3(_mm512_ror_epi32(x, 6), _mm512_ror_epi32(x, 11), _mm512_ror_epi32(x, 25));
}

}  // namespace

bool available() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return has;
}

DZ_LANES_TARGET void compress(uint32_t state[8][kLanes], const uint8_t* data, const uint32_t offsets[kLanes],
                              size_t blocks) {
  // Each 32-bit word is read big-endian.
  const __m512i swap = _mm512_broadcast_i32x4(_mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
  const __m512i lane_offsets = _mm512_loadu_si512(offsets);
  __m512i h[8];
  for (int i = 0; i < 8; ++i) h[i] = _mm512_loadu_si512(state[i]);
  for (size_t b = 0; b < blocks; ++b) {
    const uint8_t* block = data + b * 64;
    __m512i w[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      w[i] = _mm512_shuffle_epi8(_mm512_i32gather_epi32(lane_offsets, block + 4 * i, 1), swap);
    }
    __m512i a = h[0], bb = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    // Unrolled whole, so that the schedule's sixteen words stay in registers.
#pragma GCC unroll 64
    for (int t = 0; t < 64; ++t) {
      if (t >= 16) {
        w[t & 15] = _mm512_add_epi32(_mm512_add_epi32(small_sigma1(w[(t - 2) & 15]), w[(t - 7) & 15]),
                                     _mm512_add_epi32(small_sigma0(w[(t - 15) & 15]), w[t & 15]));
      }
      const __m512i t1 = _mm512_add_epi32(
          _mm512_add_epi32(hh, big_sigma1(e)),
          _mm512_add_epi32(_mm512_ternarylogic_epi32(e, f, g, kChoose),
                           _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(kRound[t])), w[t & 15])));
      const __m512i t2 = _mm512_add_epi32(big_sigma0(a), _mm512_ternarylogic_epi32(a, bb, c, kMajority));
      hh = g;
      g = f;
      f = e;
      e = _mm512_add_epi32(d, t1);
      d = c;
      c = bb;
      bb = a;
      a = _mm512_add_epi32(t1, t2);
    }
    h[0] = _mm512_add_epi32(h[0], a);
    h[1] = _mm512_add_epi32(h[1], bb);
    h[2] = _mm512_add_epi32(h[2], c);
    h[3] = _mm512_add_epi32(h[3], d);
    h[4] = _mm512_add_epi32(h[4], e);
    h[5] = _mm512_add_epi32(h[5], f);
    h[6] = _mm512_add_epi32(h[6], g);
    h[7] = _mm512_add_epi32(h[7], hh);
  }
  for (int i = 0; i < 8; ++i) _mm512_storeu_si512(state[i], h[i]);
}

}  // namespace dz::storage::sha256_lanes
