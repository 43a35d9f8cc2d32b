// The carry-less arithmetic of the 256-bit GHASH (VPCLMULQDQ on AVX2
// registers, two blocks each), inline for the code that hashes a frame
// while it does other work on the same registers (the frame opened in one
// pass). Defined for the processors `ghash_wide::ymm::available()` accepts;
// a caller inlines them only under a target that includes theirs.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "storage/crypto/ghash_block_steps.hpp"
#include "storage/crypto/ghash_wide.hpp"

namespace dz::storage::ghash_wide::ymm {

#pragma GCC push_options
#pragma GCC target("pclmul,vpclmulqdq,avx2")

// Blocks hashed per step, and the registers holding them: sixteen blocks
// fill eight of the sixteen registers, which leaves room for the sums and
// the key powers beside them.
inline constexpr size_t kStepBlocks = 16;
inline constexpr size_t kRegisters = kStepBlocks / 2;

// H^16 .. H^1, two to a register, each beside the XOR of its two halves:
// with those a block's product takes three carry-less multiplications
// instead of four (Karatsuba's), the middle part being
// (a0 + a1)(b0 + b1) + a0 b0 + a1 b1 (every sum an XOR).
struct Powers {
  __m256i h[kRegisters];
  __m256i halves[kRegisters];
};

// Both halves of each 128-bit lane set to their XOR.
inline __m256i halves_xor(__m256i v) { return _mm256_xor_si256(v, _mm256_shuffle_epi32(v, 0x4E)); }

// From the powers `powers_of` stores highest first (H^16 is its slot 16).
inline void load_powers(const KeyPowers& powers, Powers& out) {
  const uint8_t* from = powers.data() + 16 * (ghash_wide::kStepBlocks - kStepBlocks);
  for (size_t j = 0; j < kRegisters; ++j) {
    out.h[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 32 * j));
    out.halves[j] = halves_xor(out.h[j]);
  }
}

inline __m256i lane_byte_reversal() { return _mm256_broadcastsi128_si256(byte_reversal()); }

inline __m128i fold_lanes(__m256i v) {
  return _mm_xor_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

// The unreduced sums of a step's products, low, high and middle parts.
struct Sums {
  __m256i lo, hi, mid;
};

inline Sums no_sums() { return {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()}; }

// Adds the products of two blocks `b` (byte-reversed, the step's running
// hash already added into its first) with their powers, register `j` of
// `powers`: the middle sum takes the halves' products, and the low and high
// parts come off it once, at the reduction.
inline void absorb(Sums& sums, __m256i b, const Powers& powers, size_t j) {
  sums.lo = _mm256_xor_si256(sums.lo, _mm256_clmulepi64_epi128(b, powers.h[j], 0x00));
  sums.hi = _mm256_xor_si256(sums.hi, _mm256_clmulepi64_epi128(b, powers.h[j], 0x11));
  sums.mid = _mm256_xor_si256(sums.mid, _mm256_clmulepi64_epi128(halves_xor(b), powers.halves[j], 0x00));
}

// The running hash after a step: its sums folded and reduced once.
inline __m128i reduce(const Sums& sums) {
  const __m128i lo = fold_lanes(sums.lo);
  const __m128i hi = fold_lanes(sums.hi);
  const __m128i m = _mm_xor_si128(_mm_xor_si128(fold_lanes(sums.mid), lo), hi);
  return shift_reduce(_mm_xor_si128(lo, _mm_slli_si128(m, 8)), _mm_xor_si128(hi, _mm_srli_si128(m, 8)));
}

// The data's register `x` as loaded, byte-reversed per lane, with the
// running hash `y` added into its first block where it opens a step.
inline __m256i step_block_pair(__m256i x, __m256i reverse, __m128i y, bool opens_step) {
  const __m256i b = _mm256_shuffle_epi8(x, reverse);
  return opens_step ? _mm256_xor_si256(b, _mm256_zextsi128_si256(y)) : b;
}

// One step of 16 blocks, the data's registers `x` as loaded (`reverse` the
// per-lane byte reversal):
// Y' = (Y + X1) H^16 + X2 H^15 + ... + X16 H, the products summed unreduced
// and reduced once.
inline __m128i absorb_step(__m128i y, const __m256i x[kRegisters], const Powers& powers, __m256i reverse) {
  Sums sums = no_sums();
  for (size_t j = 0; j < kRegisters; ++j) absorb(sums, step_block_pair(x[j], reverse, y, j == 0), powers, j);
  return reduce(sums);
}

#pragma GCC pop_options

}  // namespace dz::storage::ghash_wide::ymm
