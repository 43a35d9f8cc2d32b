// The carry-less arithmetic of the 512-bit GHASH, inline for the code that
// hashes a frame while it does other work on the same registers (the frame
// opened in one pass). Defined for the processors `ghash_wide::zmm::available()`
// accepts; a caller inlines them only under a target that includes theirs.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "storage/crypto/ghash_block_steps.hpp"

namespace dz::storage::ghash_wide::zmm {

#pragma GCC push_options
#pragma GCC target("pclmul,vpclmulqdq,avx512f,avx512bw")

inline __m128i fold_lanes(__m512i v) {
  const __m256i half = _mm256_xor_si256(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
  return _mm_xor_si128(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
}

// One step of 32 blocks, the data's registers `x` as loaded (`reverse` the
// per-lane byte reversal), `powers` the key's powers highest first:
// Y' = (Y + X1) H^32 + X2 H^31 + ... + X32 H, the products summed unreduced
// and reduced once.
inline __m128i absorb_step(__m128i y, const __m512i x[8], const __m512i powers[8], __m512i reverse) {
  __m512i lo = _mm512_setzero_si512(), hi = _mm512_setzero_si512(), mid = _mm512_setzero_si512();
  for (size_t j = 0; j < 8; ++j) {
    __m512i b = _mm512_shuffle_epi8(x[j], reverse);
    if (j == 0) b = _mm512_xor_si512(b, _mm512_zextsi128_si512(y));
    lo = _mm512_xor_si512(lo, _mm512_clmulepi64_epi128(b, powers[j], 0x00));
    hi = _mm512_xor_si512(hi, _mm512_clmulepi64_epi128(b, powers[j], 0x11));
    mid = _mm512_xor_si512(mid, _mm512_clmulepi64_epi128(b, powers[j], 0x10));
    mid = _mm512_xor_si512(mid, _mm512_clmulepi64_epi128(b, powers[j], 0x01));
  }
  const __m128i m = fold_lanes(mid);
  return shift_reduce(_mm_xor_si128(fold_lanes(lo), _mm_slli_si128(m, 8)),
                      _mm_xor_si128(fold_lanes(hi), _mm_srli_si128(m, 8)));
}

#pragma GCC pop_options

}  // namespace dz::storage::ghash_wide::zmm
