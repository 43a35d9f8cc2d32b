#include "storage/crypto/sha256_interleaved.hpp"

#include <immintrin.h>

#include "storage/crypto/sha256_round_constants.hpp"

namespace dz::storage::sha256_interleaved {

bool available() {
  static const bool has = __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1");
  return has;
}

// Everything below runs only where available() holds.
#pragma GCC push_options
#pragma GCC target("sha,sse4.1")

namespace {


// The chaining value as the round instruction takes it: words A B E F in
// one register and C D G H in the other, each from its highest lane down.
struct State {
  __m128i abef;
  __m128i cdgh;
};

State load_state(const uint32_t* state, size_t j) {
  alignas(16) uint32_t words[8];
  for (size_t w = 0; w < 8; ++w) words[w] = state[w * kStreams + j];
  const __m128i dcba = _mm_load_si128(reinterpret_cast<const __m128i*>(words));
  const __m128i hgfe = _mm_load_si128(reinterpret_cast<const __m128i*>(words + 4));
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
  return State{_mm_alignr_epi8(cdab, efgh, 8), _mm_blend_epi16(efgh, cdab, 0xf0)};
}

void store_state(const State& s, uint32_t* state, size_t j) {
  const __m128i feba = _mm_shuffle_epi32(s.abef, 0x1b);
  const __m128i dchg = _mm_shuffle_epi32(s.cdgh, 0xb1);
  alignas(16) uint32_t words[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(words), _mm_blend_epi16(feba, dchg, 0xf0));
  _mm_store_si128(reinterpret_cast<__m128i*>(words + 4), _mm_alignr_epi8(dchg, feba, 8));
  for (size_t w = 0; w < 8; ++w) state[w * kStreams + j] = words[w];
}

}  // namespace

void compress_rows(uint32_t* state, const uint8_t* const rows[kStreams], size_t blocks) {
  const __m128i swap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  State s[kStreams];
  for (size_t j = 0; j < kStreams; ++j) s[j] = load_state(state, j);
  for (size_t b = 0; b < blocks; ++b) {
    State saved[kStreams];
    // Four words of each stream's schedule at a time, the last four quads.
    __m128i w[kStreams][4];
    for (size_t j = 0; j < kStreams; ++j) saved[j] = s[j];
    // Unrolled whole and stream by stream within each step, so that the
    // streams' independent rounds sit next to each other in the code.
#pragma GCC unroll 16
    for (int q = 0; q < 16; ++q) {
      const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kSha256Round + 4 * q));
#pragma GCC unroll 4
      for (size_t j = 0; j < kStreams; ++j) {
        __m128i& quad = w[j][q & 3];
        if (q < 4) {
          quad = _mm_shuffle_epi8(
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[j] + b * 64 + 16 * q)), swap);
        } else {
          // W[t] = s1(W[t-2]) + W[t-7] + s0(W[t-15]) + W[t-16], four at once.
          const __m128i prev = w[j][(q + 3) & 3];
          const __m128i mid = _mm_alignr_epi8(prev, w[j][(q + 2) & 3], 4);
          quad = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(quad, w[j][(q + 1) & 3]), mid), prev);
        }
      }
#pragma GCC unroll 4
      for (size_t j = 0; j < kStreams; ++j) {
        const __m128i wk = _mm_add_epi32(w[j][q & 3], k);
        s[j].cdgh = _mm_sha256rnds2_epu32(s[j].cdgh, s[j].abef, wk);
        s[j].abef = _mm_sha256rnds2_epu32(s[j].abef, s[j].cdgh, _mm_shuffle_epi32(wk, 0x0e));
      }
    }
    for (size_t j = 0; j < kStreams; ++j) {
      s[j].abef = _mm_add_epi32(s[j].abef, saved[j].abef);
      s[j].cdgh = _mm_add_epi32(s[j].cdgh, saved[j].cdgh);
    }
  }
  for (size_t j = 0; j < kStreams; ++j) store_state(s[j], state, j);
}

void compress(uint32_t* state, const uint8_t* data, const uint32_t* offsets, size_t blocks) {
  const uint8_t* rows[kStreams];
  for (size_t j = 0; j < kStreams; ++j) rows[j] = data + offsets[j];
  compress_rows(state, rows, blocks);
}

#pragma GCC pop_options

}  // namespace dz::storage::sha256_interleaved
