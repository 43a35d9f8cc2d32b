#include "storage/crypto/sha256_lanes.hpp"

#include <immintrin.h>

#include "storage/crypto/sha256_round_constants.hpp"

namespace dz::storage::sha256_lanes {

bool available() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vl");
  return has;
}

// Everything below runs only where available() holds.
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl")
// Several intrinsics start from a deliberately undefined register, which
// GCC 12 reports as maybe uninitialized once they are inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {


// Truth tables of vpternlogd: a ^ b ^ c, choose (a ? b : c), majority.
constexpr int kXor3 = 0x96;
constexpr int kChoose = 0xca;
constexpr int kMajority = 0xe8;

// Words `first .. first + 7` of eight lanes' blocks, one register per
// word, each read big-endian. A transpose of plain loads: gathers would
// read the same words, but cost many times more on processors whose
// microcode guards them.
inline void words_of_eight(const uint8_t* const rows[8], size_t first, __m256i out[8]) {
  const __m256i swap =
      _mm256_broadcastsi128_si256(_mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
  __m256i r[8];
  for (int j = 0; j < 8; ++j) {
    r[j] = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[j] + 4 * first)), swap);
  }
  __m256i t[8];
  for (int j = 0; j < 8; j += 2) {
    t[j] = _mm256_unpacklo_epi32(r[j], r[j + 1]);
    t[j + 1] = _mm256_unpackhi_epi32(r[j], r[j + 1]);
  }
  // u[0..3]: words 0|4, 1|5, 2|6, 3|7 of lanes 0-3; u[4..7] of lanes 4-7.
  __m256i u[8];
  for (int k = 0; k < 8; k += 4) {
    u[k] = _mm256_unpacklo_epi64(t[k], t[k + 2]);
    u[k + 1] = _mm256_unpackhi_epi64(t[k], t[k + 2]);
    u[k + 2] = _mm256_unpacklo_epi64(t[k + 1], t[k + 3]);
    u[k + 3] = _mm256_unpackhi_epi64(t[k + 1], t[k + 3]);
  }
  for (int i = 0; i < 4; ++i) {
    out[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
    out[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
  }
}

// The vector steps of one register width. The 512-bit registers carry
// sixteen lanes; the 256-bit ones carry eight, run on more execution ports
// and so finish a small batch sooner than half-empty wide registers.
struct Wide {
  using V = __m512i;
  static constexpr size_t kCount = 16;
  static V load(const uint32_t* p) { return _mm512_loadu_si512(p); }
  static void store(uint32_t* p, V v) { _mm512_storeu_si512(p, v); }
  static V set1(uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
  static V add(V a, V b) { return _mm512_add_epi32(a, b); }
  template <int N>
  static V ror(V x) { return _mm512_ror_epi32(x, N); }
  template <int N>
  static V shr(V x) { return _mm512_srli_epi32(x, N); }
  template <int F>
  static V logic(V a, V b, V c) { return _mm512_ternarylogic_epi32(a, b, c, F); }
  // The sixteen words of each lane's block at `block + offsets[j]`.
  static void block_words(const uint8_t* block, const uint32_t* offsets, V w[16]) {
    const uint8_t* low[8];
    const uint8_t* high[8];
    for (int j = 0; j < 8; ++j) {
      low[j] = block + offsets[j];
      high[j] = block + offsets[j + 8];
    }
    for (size_t first = 0; first < 16; first += 8) {
      __m256i lo[8], hi[8];
      words_of_eight(low, first, lo);
      words_of_eight(high, first, hi);
      for (int i = 0; i < 8; ++i) w[first + i] = _mm512_inserti64x4(_mm512_zextsi256_si512(lo[i]), hi[i], 1);
    }
  }
};

struct Narrow {
  using V = __m256i;
  static constexpr size_t kCount = 8;
  static V load(const uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
  static void store(uint32_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<V*>(p), v); }
  static V set1(uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  static V add(V a, V b) { return _mm256_add_epi32(a, b); }
  template <int N>
  static V ror(V x) { return _mm256_ror_epi32(x, N); }
  template <int N>
  static V shr(V x) { return _mm256_srli_epi32(x, N); }
  template <int F>
  static V logic(V a, V b, V c) { return _mm256_ternarylogic_epi32(a, b, c, F); }
  static void block_words(const uint8_t* block, const uint32_t* offsets, V w[16]) {
    const uint8_t* rows[8];
    for (int j = 0; j < 8; ++j) rows[j] = block + offsets[j];
    words_of_eight(rows, 0, w);
    words_of_eight(rows, 8, w + 8);
  }
};

template <class S>
inline typename S::V xor3(typename S::V a, typename S::V b, typename S::V c) {
  return S::template logic<kXor3>(a, b, c);
}

template <class S>
void compress_with(uint32_t* state, const uint8_t* data, const uint32_t* offsets, size_t blocks) {
  using V = typename S::V;
  V h[8];
  for (int i = 0; i < 8; ++i) h[i] = S::load(state + i * S::kCount);
  for (size_t b = 0; b < blocks; ++b) {
    const uint8_t* block = data + b * 64;
    V w[16];
    S::block_words(block, offsets, w);
    V a = h[0], bb = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    // Unrolled whole, so that the schedule's sixteen words stay in registers.
#pragma GCC unroll 64
    for (int t = 0; t < 64; ++t) {
      if (t >= 16) {
        const V x = w[(t - 2) & 15], y = w[(t - 15) & 15];
        const V sigma1 = xor3<S>(S::template ror<17>(x), S::template ror<19>(x), S::template shr<10>(x));
        const V sigma0 = xor3<S>(S::template ror<7>(y), S::template ror<18>(y), S::template shr<3>(y));
        w[t & 15] = S::add(S::add(sigma1, w[(t - 7) & 15]), S::add(sigma0, w[t & 15]));
      }
      const V big1 = xor3<S>(S::template ror<6>(e), S::template ror<11>(e), S::template ror<25>(e));
      const V big0 = xor3<S>(S::template ror<2>(a), S::template ror<13>(a), S::template ror<22>(a));
      const V t1 = S::add(S::add(hh, big1),
                          S::add(S::template logic<kChoose>(e, f, g), S::add(S::set1(kSha256Round[t]), w[t & 15])));
      const V t2 = S::add(big0, S::template logic<kMajority>(a, bb, c));
      hh = g;
      g = f;
      f = e;
      e = S::add(d, t1);
      d = c;
      c = bb;
      bb = a;
      a = S::add(t1, t2);
    }
    h[0] = S::add(h[0], a);
    h[1] = S::add(h[1], bb);
    h[2] = S::add(h[2], c);
    h[3] = S::add(h[3], d);
    h[4] = S::add(h[4], e);
    h[5] = S::add(h[5], f);
    h[6] = S::add(h[6], g);
    h[7] = S::add(h[7], hh);
  }
  for (int i = 0; i < 8; ++i) S::store(state + i * S::kCount, h[i]);
}

}  // namespace

void compress(size_t lanes, uint32_t* state, const uint8_t* data, const uint32_t* offsets, size_t blocks) {
  if (lanes == Narrow::kCount) {
    compress_with<Narrow>(state, data, offsets, blocks);
  } else {
    compress_with<Wide>(state, data, offsets, blocks);
  }
}

#pragma GCC diagnostic pop
#pragma GCC pop_options

}  // namespace dz::storage::sha256_lanes
