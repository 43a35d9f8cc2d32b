// The counter-mode steps of the 256-bit AES (VAES on AVX2 registers, two
// blocks each), inline for the code that decrypts a frame while it does
// other work on the same registers (the frame opened in one pass). Defined
// for the processors `aes_ctr_wide::ymm::available()` accepts; a caller
// inlines them only under a target that includes theirs.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "storage/crypto/aes_ctr_wide.hpp"

namespace dz::storage::aes_ctr_wide::ymm {

#pragma GCC push_options
#pragma GCC target("aes,vaes,avx2")

// The round keys broadcast to both 128-bit lanes.
struct Schedule {
  __m256i k[15];
};

inline void load_schedule(const RoundKeys& keys, Schedule& s) {
  for (int r = 0; r < 15; ++r) {
    s.k[r] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(keys.data() + 16 * r)));
  }
}

// Two counter blocks per register, each 128-bit lane its block with its
// bytes reversed (the low 64 bits of the counter in the lane's low quad
// word): adding `two_blocks()` to the low quad words steps the counters, a
// byte reversal per lane gives the big-endian blocks.
inline __m256i first_counters(const Iv16& iv) {
  uint64_t high = 0, low = 0;
  for (size_t i = 0; i < 8; ++i) high = (high << 8) | iv[i];
  for (size_t i = 8; i < 16; ++i) low = (low << 8) | iv[i];
  // The lanes' counters are added as unsigned (a low half near 2^63 must
  // not overflow a signed add), then reinterpreted for the intrinsic.
  const auto h = static_cast<long long>(high);
  return _mm256_set_epi64x(h, static_cast<long long>(low + 1), h, static_cast<long long>(low));
}

inline __m256i two_blocks() { return _mm256_set_epi64x(0, 2, 0, 2); }

inline __m256i lane_byte_reversal() {
  return _mm256_broadcastsi128_si256(_mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
}

// AES-256 of two blocks at once.
inline __m256i encrypt2(const Schedule& s, __m256i x) {
  x = _mm256_xor_si256(x, s.k[0]);
  for (int r = 1; r < 14; ++r) x = _mm256_aesenc_epi128(x, s.k[r]);
  return _mm256_aesenclast_epi128(x, s.k[14]);
}

// Registers encrypted side by side: their rounds interleaved, so that the
// AES units' latency is hidden, while the round key of each round, the
// registers and a few more fit the sixteen registers.
constexpr int kWide = 8;

// The keystream of the next kWide registers of counters, which it steps.
inline void keystream_wide(const Schedule& s, __m256i& counters, __m256i reverse, __m256i x[kWide]) {
  for (int j = 0; j < kWide; ++j) {
    x[j] = _mm256_xor_si256(_mm256_shuffle_epi8(counters, reverse), s.k[0]);
    counters = _mm256_add_epi64(counters, two_blocks());
  }
  for (int r = 1; r < 14; ++r) {
    for (int j = 0; j < kWide; ++j) x[j] = _mm256_aesenc_epi128(x[j], s.k[r]);
  }
  for (int j = 0; j < kWide; ++j) x[j] = _mm256_aesenclast_epi128(x[j], s.k[14]);
}

#pragma GCC pop_options

}  // namespace dz::storage::aes_ctr_wide::ymm
