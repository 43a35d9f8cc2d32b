#include "storage/crypto/aes_ctr_wide.hpp"

#include <immintrin.h>

#include <algorithm>

#include "storage/crypto/aes_ctr_wide_steps.hpp"

namespace dz::storage::aes_ctr_wide {

bool available() { return zmm::available() || ymm::available(); }

bool zmm::available() {
  static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("vaes") &&
                          __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return has;
}

void xor_keystream(const RoundKeys& keys, const Iv16& iv, const uint8_t* in, uint8_t* out, size_t bytes) {
  if (zmm::available()) {
    zmm::xor_keystream(keys, iv, in, out, bytes);
  } else {
    ymm::xor_keystream(keys, iv, in, out, bytes);
  }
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

// The key schedule is the 128-bit AES instructions' alone, for both forms.
#pragma GCC push_options
#pragma GCC target("aes")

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

#pragma GCC pop_options

// Everything below runs only where zmm::available() holds.
#pragma GCC push_options
#pragma GCC target("aes,vaes,avx512f,avx512bw")
// Several intrinsics start from a deliberately undefined register, which
// GCC 12 reports as maybe uninitialized once they are inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

void zmm::xor_keystream(const RoundKeys& keys, const Iv16& iv, const uint8_t* in, uint8_t* out, size_t bytes) {
  constexpr size_t kStride = 64 * kWide;
  Schedule s;
  load_schedule(keys, s);
  const __m512i reverse = lane_byte_reversal();
  __m512i counters = first_counters(iv);
  size_t done = 0;
  for (; bytes - done >= kStride; done += kStride) {
    __m512i x[kWide];
    keystream_wide(s, counters, reverse, x);
    for (int j = 0; j < kWide; ++j) {
      auto* at_in = reinterpret_cast<const __m512i*>(in + done + 64 * j);
      auto* at_out = reinterpret_cast<__m512i*>(out + done + 64 * j);
      _mm512_storeu_si512(at_out, _mm512_xor_si512(_mm512_loadu_si512(at_in), x[j]));
    }
  }
  while (done < bytes) {
    const size_t n = std::min<size_t>(64, bytes - done);
    const __mmask64 mask = n == 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
    const __m512i stream = encrypt4(s, _mm512_shuffle_epi8(counters, reverse));
    counters = _mm512_add_epi64(counters, four_blocks());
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
