#include <immintrin.h>

#include "storage/crypto/ghash_wide.hpp"
#include "storage/crypto/ghash_wide_ymm_steps.hpp"

namespace dz::storage::ghash_wide::ymm {

bool available() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("vpclmulqdq") &&
                          __builtin_cpu_supports("avx2");
  return has;
}

// Everything below runs only where available() holds.
#pragma GCC push_options
#pragma GCC target("pclmul,vpclmulqdq,avx2")

std::array<uint8_t, 16> hash_data(const KeyPowers& powers, const uint8_t* data, size_t bytes) {
  const __m256i reverse = lane_byte_reversal();
  constexpr size_t kStepBytes = 16 * kStepBlocks;
  Powers keys;
  load_powers(powers, keys);
  const __m128i h1 =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(powers.data() + 16 * (ghash_wide::kStepBlocks - 1)));
  __m128i y = _mm_setzero_si128();
  size_t done = 0;
  for (; bytes - done >= kStepBytes; done += kStepBytes) {
    __m256i x[kRegisters];
    for (size_t j = 0; j < kRegisters; ++j) {
      x[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + done + 32 * j));
    }
    y = absorb_step(y, x, keys, reverse);
  }
  return finish_hash(y, data, done, bytes, h1);
}

#pragma GCC pop_options

}  // namespace dz::storage::ghash_wide::ymm
