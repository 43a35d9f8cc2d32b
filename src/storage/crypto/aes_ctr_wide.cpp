#include "storage/crypto/aes_ctr_wide.hpp"

#include <immintrin.h>

#include <algorithm>

namespace dz::storage::aes_ctr_wide {

bool available() {
  static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("vaes") &&
                          __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return has;
}

namespace {

uint64_t low_counter(const Iv16& iv) {
  uint64_t low = 0;
  for (size_t i = 8; i < 16; ++i) low = (low << 8) | iv[i];
  return low;
}

}  // namespace

bool low_counter_fits(const Iv16& iv, size_t bytes) {
  const uint64_t blocks = (bytes + 15) / 16;
  return blocks == 0 || low_counter(iv) <= UINT64_MAX - (blocks - 1);
}

// Everything below runs only where available() holds.
#pragma GCC push_options
#pragma GCC target("aes,vaes,avx512f,avx512bw")
// Several intrinsics start from a deliberately undefined register, which
// GCC 12 reports as maybe uninitialized once they are inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace {

// The two halves of one step of the AES-256 key schedule: the first makes
// an even round key from the previous even one and `assist` (the key
// generation assist of the previous odd key); the second an odd round key
// from the previous odd one and the new even key.
inline __m128i spread(__m128i k) {
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  return _mm_xor_si128(k, _mm_slli_si128(k, 4));
}

inline __m128i even_key(__m128i previous, __m128i assist) {
  return _mm_xor_si128(spread(previous), _mm_shuffle_epi32(assist, 0xff));
}

inline __m128i odd_key(__m128i previous, __m128i even) {
  return _mm_xor_si128(spread(previous), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(even, 0), 0xaa));
}

template <int Rcon>
inline void schedule_step(__m128i keys[15], int at) {
  keys[at] = even_key(keys[at - 2], _mm_aeskeygenassist_si128(keys[at - 1], Rcon));
  if (at + 1 < 15) keys[at + 1] = odd_key(keys[at - 1], keys[at]);
}

// Four counter blocks per register, each 128-bit lane its block with its
// bytes reversed (the low 64 bits of the counter in the lane's low quad
// word): adding to the low quad words steps the counters, a byte reversal
// per lane gives the big-endian blocks.
inline __m512i blocks_of(__m512i counters, __m512i reverse) { return _mm512_shuffle_epi8(counters, reverse); }

struct Schedule {
  __m512i k[15];
};

// AES-256 of four blocks at once.
inline __m512i encrypt4(const Schedule& s, __m512i x) {
  x = _mm512_xor_si512(x, s.k[0]);
  for (int r = 1; r < 14; ++r) x = _mm512_aesenc_epi128(x, s.k[r]);
  return _mm512_aesenclast_epi128(x, s.k[14]);
}

// Registers encrypted side by side in the main loop: their rounds
// interleaved, so that the AES unit's latency is hidden.
constexpr int kWide = 8;
constexpr size_t kStride = 64 * kWide;

inline void encrypt_wide(const Schedule& s, __m512i x[kWide]) {
  for (int j = 0; j < kWide; ++j) x[j] = _mm512_xor_si512(x[j], s.k[0]);
  for (int r = 1; r < 14; ++r) {
    for (int j = 0; j < kWide; ++j) x[j] = _mm512_aesenc_epi128(x[j], s.k[r]);
  }
  for (int j = 0; j < kWide; ++j) x[j] = _mm512_aesenclast_epi128(x[j], s.k[14]);
}

}  // namespace

void expand_key(const Key32& key, RoundKeys& out) {
  __m128i k[15];
  k[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.data()));
  k[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.data() + 16));
  schedule_step<0x01>(k, 2);
  schedule_step<0x02>(k, 4);
  schedule_step<0x04>(k, 6);
  schedule_step<0x08>(k, 8);
  schedule_step<0x10>(k, 10);
  schedule_step<0x20>(k, 12);
  schedule_step<0x40>(k, 14);
  for (int r = 0; r < 15; ++r) _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + 16 * r), k[r]);
  secure_zero(k, sizeof(k));
}

void xor_keystream(const RoundKeys& keys, const Iv16& iv, const uint8_t* in, uint8_t* out, size_t bytes) {
  Schedule s;
  for (int r = 0; r < 15; ++r) {
    s.k[r] = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(keys.data() + 16 * r)));
  }
  uint64_t high = 0;
  for (size_t i = 0; i < 8; ++i) high = (high << 8) | iv[i];
  const uint64_t low = low_counter(iv);
  const __m512i reverse = _mm512_broadcast_i32x4(_mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
  // The lanes' counters are added as unsigned (a low half near 2^63 must
  // not overflow a signed add), then reinterpreted for the intrinsic.
  const auto h = static_cast<long long>(high);
  const auto lane = [low](uint64_t i) { return static_cast<long long>(low + i); };
  __m512i counters = _mm512_set_epi64(h, lane(3), h, lane(2), h, lane(1), h, lane(0));
  const __m512i four = _mm512_set_epi64(0, 4, 0, 4, 0, 4, 0, 4);
  size_t done = 0;
  for (; bytes - done >= kStride; done += kStride) {
    __m512i x[kWide];
    for (int j = 0; j < kWide; ++j) {
      x[j] = blocks_of(counters, reverse);
      counters = _mm512_add_epi64(counters, four);
    }
    encrypt_wide(s, x);
    for (int j = 0; j < kWide; ++j) {
      auto* at_in = reinterpret_cast<const __m512i*>(in + done + 64 * j);
      auto* at_out = reinterpret_cast<__m512i*>(out + done + 64 * j);
      _mm512_storeu_si512(at_out, _mm512_xor_si512(_mm512_loadu_si512(at_in), x[j]));
    }
  }
  while (done < bytes) {
    const size_t n = std::min<size_t>(64, bytes - done);
    const __mmask64 mask = n == 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
    const __m512i stream = encrypt4(s, blocks_of(counters, reverse));
    counters = _mm512_add_epi64(counters, four);
    const __m512i data = _mm512_maskz_loadu_epi8(mask, in + done);
    _mm512_mask_storeu_epi8(out + done, mask, _mm512_xor_si512(data, stream));
    done += n;
  }
  // The round keys leave no copy in the registers' spill area.
  secure_zero(&s, sizeof(s));
}

#pragma GCC diagnostic pop
#pragma GCC pop_options

}  // namespace dz::storage::aes_ctr_wide
