// The 128-bit carry-less arithmetic of GHASH, one block at a time: the
// wide forms' reduction, their odd blocks and their closing lengths block.
// Compiled for any processor with carry-less multiplication, so that the
// 512-bit and the 256-bit forms both inline it under their own targets.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dz::storage::ghash_wide {

#pragma GCC push_options
#pragma GCC target("pclmul,ssse3")

// GHASH's bit order is reflected: with each block's bytes reversed, the
// field product is the carry-less product shifted left by one bit and
// reduced modulo x^128 + x^7 + x^2 + x + 1 (the multiplier of Intel's
// carry-less multiplication guide).
inline __m128i byte_reversal() { return _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0); }

// The 256-bit carry-less product hi:lo, shifted left one bit and reduced.
inline __m128i shift_reduce(__m128i lo, __m128i hi) {
  __m128i carry_lo = _mm_srli_epi32(lo, 31);
  __m128i carry_hi = _mm_srli_epi32(hi, 31);
  lo = _mm_slli_epi32(lo, 1);
  hi = _mm_slli_epi32(hi, 1);
  const __m128i across = _mm_srli_si128(carry_lo, 12);
  carry_hi = _mm_slli_si128(carry_hi, 4);
  carry_lo = _mm_slli_si128(carry_lo, 4);
  lo = _mm_or_si128(lo, carry_lo);
  hi = _mm_or_si128(_mm_or_si128(hi, carry_hi), across);
  __m128i a = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(lo, 31), _mm_slli_epi32(lo, 30)), _mm_slli_epi32(lo, 25));
  const __m128i a_high = _mm_srli_si128(a, 4);
  a = _mm_slli_si128(a, 12);
  lo = _mm_xor_si128(lo, a);
  __m128i b = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(lo, 1), _mm_srli_epi32(lo, 2)), _mm_srli_epi32(lo, 7));
  b = _mm_xor_si128(b, a_high);
  lo = _mm_xor_si128(lo, b);
  return _mm_xor_si128(hi, lo);
}

// lo and hi of the 256-bit carry-less product from its three parts.
inline __m128i multiply(__m128i a, __m128i b) {
  const __m128i lo = _mm_clmulepi64_si128(a, b, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(a, b, 0x11);
  const __m128i mid = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
  return shift_reduce(_mm_xor_si128(lo, _mm_slli_si128(mid, 8)), _mm_xor_si128(hi, _mm_srli_si128(mid, 8)));
}

inline __m128i load_block(const uint8_t* p) {
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), byte_reversal());
}

// The closing lengths block: `bytes` of authenticated data in bits, then
// the ciphertext's (none).
inline __m128i absorb_lengths(__m128i y, size_t bytes, __m128i h1) {
  uint8_t lengths[16] = {};
  const uint64_t bits = static_cast<uint64_t>(bytes) * 8;
  for (int i = 0; i < 8; ++i) lengths[7 - i] = static_cast<uint8_t>(bits >> (8 * i));
  return multiply(_mm_xor_si128(y, load_block(lengths)), h1);
}

// The hash from `y`, the state after the whole steps up to `done`: the
// rest of the `bytes` at `data` block by block, the last one padded with
// zeros, then the lengths block, as bytes.
inline std::array<uint8_t, 16> finish_hash(__m128i y, const uint8_t* data, size_t done, size_t bytes, __m128i h1) {
  for (; done < bytes; done += 16) {
    uint8_t block[16] = {};
    std::memcpy(block, data + done, std::min<size_t>(16, bytes - done));
    y = multiply(_mm_xor_si128(y, load_block(block)), h1);
  }
  y = absorb_lengths(y, bytes, h1);
  std::array<uint8_t, 16> out;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data()), _mm_shuffle_epi8(y, byte_reversal()));
  return out;
}

#pragma GCC pop_options

}  // namespace dz::storage::ghash_wide
