#include "storage/crypto/ghash_wide.hpp"

#include <immintrin.h>

#include "storage/crypto/ghash_wide_steps.hpp"

namespace dz::storage::ghash_wide {

bool available() { return zmm::available() || ymm::available(); }

bool zmm::available() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("vpclmulqdq") &&
                          __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return has;
}

std::array<uint8_t, 16> hash_data(const KeyPowers& powers, const uint8_t* data, size_t bytes) {
  return zmm::available() ? zmm::hash_data(powers, data, bytes) : ymm::hash_data(powers, data, bytes);
}

// Both forms need carry-less multiplication, and nothing more for this.
#pragma GCC push_options
#pragma GCC target("pclmul,ssse3")

void powers_of(const std::array<uint8_t, 16>& h, KeyPowers& out) {
  const __m128i h1 = load_block(h.data());
  __m128i p = h1;
  // Stored highest first: slot i holds H^(kStepBlocks - i).
  for (size_t power = 1; power <= kStepBlocks; ++power) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + 16 * (kStepBlocks - power)), p);
    p = multiply(p, h1);
  }
}

#pragma GCC pop_options

// Everything below runs only where zmm::available() holds.
#pragma GCC push_options
#pragma GCC target("pclmul,vpclmulqdq,avx512f,avx512bw")
// Several intrinsics start from a deliberately undefined register, which
// GCC 12 reports as (maybe) uninitialized once they are inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

std::array<uint8_t, 16> zmm::hash_data(const KeyPowers& powers, const uint8_t* data, size_t bytes) {
  const __m512i reverse = _mm512_broadcast_i32x4(byte_reversal());
  constexpr size_t kRegisters = kStepBlocks / 4;
  static_assert(kRegisters == 8, "a step is the eight registers absorb_step takes");
  constexpr size_t kStepBytes = 16 * kStepBlocks;
  __m512i keys[kRegisters];
  for (size_t j = 0; j < kRegisters; ++j) keys[j] = _mm512_loadu_si512(powers.data() + 64 * j);
  const __m128i h1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(powers.data() + 16 * (kStepBlocks - 1)));
  __m128i y = _mm_setzero_si128();
  size_t done = 0;
  for (; bytes - done >= kStepBytes; done += kStepBytes) {
    __m512i x[kRegisters];
    for (size_t j = 0; j < kRegisters; ++j) x[j] = _mm512_loadu_si512(data + done + 64 * j);
    y = absorb_step(y, x, keys, reverse);
  }
  return finish_hash(y, data, done, bytes, h1);
}

#pragma GCC diagnostic pop
#pragma GCC pop_options

}  // namespace dz::storage::ghash_wide
