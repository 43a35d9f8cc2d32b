#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "storage/crypto/aes_ctr_wide.hpp"
#include "storage/crypto/aes_ctr_wide_ymm_steps.hpp"

namespace dz::storage::aes_ctr_wide::ymm {

bool available() {
  static const bool has =
      __builtin_cpu_supports("aes") && __builtin_cpu_supports("vaes") && __builtin_cpu_supports("avx2");
  return has;
}

// Everything below runs only where available() holds.
#pragma GCC push_options
#pragma GCC target("aes,vaes,avx2")

void xor_keystream(const RoundKeys& keys, const Iv16& iv, const uint8_t* in, uint8_t* out, size_t bytes) {
  constexpr size_t kStride = 32 * kWide;
  Schedule s;
  load_schedule(keys, s);
  const __m256i reverse = lane_byte_reversal();
  __m256i counters = first_counters(iv);
  size_t done = 0;
  for (; bytes - done >= kStride; done += kStride) {
    __m256i x[kWide];
    keystream_wide(s, counters, reverse, x);
    for (int j = 0; j < kWide; ++j) {
      auto* at_in = reinterpret_cast<const __m256i*>(in + done + 32 * j);
      auto* at_out = reinterpret_cast<__m256i*>(out + done + 32 * j);
      _mm256_storeu_si256(at_out, _mm256_xor_si256(_mm256_loadu_si256(at_in), x[j]));
    }
  }
  for (; bytes - done >= 32; done += 32) {
    const __m256i stream = encrypt2(s, _mm256_shuffle_epi8(counters, reverse));
    counters = _mm256_add_epi64(counters, two_blocks());
    auto* at_in = reinterpret_cast<const __m256i*>(in + done);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + done), _mm256_xor_si256(_mm256_loadu_si256(at_in), stream));
  }
  if (done < bytes) {
    // The last, partial register through a buffer: AVX2 has no byte masks.
    const size_t n = bytes - done;
    uint8_t part[32] = {};
    std::memcpy(part, in + done, n);
    const __m256i stream = encrypt2(s, _mm256_shuffle_epi8(counters, reverse));
    const __m256i data = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(part));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(part), _mm256_xor_si256(data, stream));
    std::memcpy(out + done, part, n);
    secure_zero(part, sizeof(part));
  }
  // The round keys leave no copy in the registers' spill area.
  secure_zero(&s, sizeof(s));
}

#pragma GCC pop_options

}  // namespace dz::storage::aes_ctr_wide::ymm
