#include "storage/crypto/frame_open_wide.hpp"

#include <immintrin.h>

#include "storage/crypto/aes_ctr_wide_steps.hpp"
#include "storage/crypto/ghash_wide_steps.hpp"

namespace dz::storage::frame_open_wide {

bool available() { return zmm::available() || ymm::available(); }

bool zmm::available() {
  static const bool has = ghash_wide::zmm::available() && aes_ctr_wide::zmm::available();
  return has;
}

std::optional<Opened> open(const ghash_wide::KeyPowers& powers, const aes_ctr_wide::RoundKeys& keys,
                           const uint8_t* frame, BodyMut body) {
  return zmm::available() ? zmm::open(powers, keys, frame, body) : ymm::open(powers, keys, frame, body);
}

// Everything below runs only where zmm::available() holds.
#pragma GCC push_options
#pragma GCC target("aes,vaes,pclmul,vpclmulqdq,avx512f,avx512bw")
// Several intrinsics start from a deliberately undefined register, which
// GCC 12 reports as (maybe) uninitialized once they are inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace {

// A step is the wide GHASH's: 32 blocks, 8 registers. The frame is 16
// steps and one block; its body starts one block in, so the body's
// register j of a step is the frame's registers j and j + 1 shifted by a
// block, and the last of a step needs the first of the next, which is
// loaded once and carried over.
constexpr size_t kRegisters = ghash_wide::kStepBlocks / 4;
constexpr size_t kStepBytes = 64 * kRegisters;
constexpr size_t kSteps = kFrameSize / kStepBytes;
static_assert(kSteps * kStepBytes + 16 == kFrameSize);
static_assert(kRegisters == aes_ctr_wide::zmm::kWide);
static_assert(kFrameIvSize == 16 && kPageBodySize == kSteps * kStepBytes - 32);

}  // namespace

std::optional<Opened> zmm::open(const ghash_wide::KeyPowers& powers, const aes_ctr_wide::RoundKeys& keys,
                                const uint8_t* frame, BodyMut body) {
  __m512i next = _mm512_loadu_si512(frame);
  Opened out;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out.iv.data()), _mm512_castsi512_si128(next));
  if (!aes_ctr_wide::low_counter_fits(out.iv, kPageBodySize)) return std::nullopt;

  aes_ctr_wide::zmm::Schedule round;
  aes_ctr_wide::zmm::load_schedule(keys, round);
  __m512i counters = aes_ctr_wide::zmm::first_counters(out.iv);
  const __m512i reverse = aes_ctr_wide::zmm::lane_byte_reversal();

  __m512i powers_at[kRegisters];
  for (size_t j = 0; j < kRegisters; ++j) powers_at[j] = _mm512_loadu_si512(powers.data() + 64 * j);
  const __m128i h1 =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(powers.data() + 16 * (ghash_wide::kStepBlocks - 1)));
  __m128i y = _mm_setzero_si128();

  // The frame usually comes from memory no cache holds: its lines are asked
  // for two steps ahead of their use, so that they arrive while the steps
  // before them are worked on.
  for (size_t line = 64; line < 2 * kStepBytes; line += 64) __builtin_prefetch(frame + line);
  uint8_t* to = body.data();
  for (size_t step = 0; step < kSteps; ++step) {
    const uint8_t* at = frame + step * kStepBytes;
    if (step + 2 < kSteps) {
      for (size_t j = 0; j < kRegisters; ++j) __builtin_prefetch(at + 2 * kStepBytes + 64 * j);
    } else if (step + 2 == kSteps) {
      __builtin_prefetch(at + 2 * kStepBytes);  // the last block
    }
    __m512i z[kRegisters + 1];
    z[0] = next;
    for (size_t j = 1; j < kRegisters; ++j) z[j] = _mm512_loadu_si512(at + 64 * j);
    // The frame's last 16 bytes (the tag's second half) close the last step.
    next = step + 1 < kSteps ? _mm512_loadu_si512(at + kStepBytes) : _mm512_maskz_loadu_epi8(0xFFFF, at + kStepBytes);
    z[kRegisters] = next;

    __m512i stream[kRegisters];
    aes_ctr_wide::zmm::keystream_wide(round, counters, reverse, stream);
    y = ghash_wide::zmm::absorb_step(y, z, powers_at, reverse);

    for (size_t j = 0; j < kRegisters; ++j) {
      // Bytes 16..80 of the frame's registers j, j + 1: the body's register j.
      const __m512i cipher = _mm512_alignr_epi64(z[j + 1], z[j], 2);
      const __m512i plain = _mm512_xor_si512(cipher, stream[j]);
      if (step + 1 < kSteps || j + 1 < kRegisters) {
        _mm512_storeu_si512(to, plain);
      } else {
        _mm512_mask_storeu_epi8(to, (__mmask64{1} << 32) - 1, plain);  // the body's last 32 bytes
      }
      to += 64;
    }
  }
  // The last block, then the lengths block (the frame's length in bits, no
  // ciphertext), as `ghash_wide::hash_data` ends.
  y = ghash_wide::multiply(_mm_xor_si128(y, _mm_shuffle_epi8(_mm512_castsi512_si128(next), ghash_wide::byte_reversal())),
                           h1);
  y = ghash_wide::absorb_lengths(y, kFrameSize, h1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out.hash.data()), _mm_shuffle_epi8(y, ghash_wide::byte_reversal()));
  // The round keys leave no copy in the registers' spill area.
  secure_zero(&round, sizeof(round));
  return out;
}

#pragma GCC diagnostic pop
#pragma GCC pop_options

}  // namespace dz::storage::frame_open_wide
