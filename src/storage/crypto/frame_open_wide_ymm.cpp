#include <immintrin.h>

#include "storage/crypto/aes_ctr_wide_ymm_steps.hpp"
#include "storage/crypto/frame_open_wide.hpp"
#include "storage/crypto/ghash_wide_ymm_steps.hpp"

namespace dz::storage::frame_open_wide::ymm {

bool available() {
  static const bool has = ghash_wide::ymm::available() && aes_ctr_wide::ymm::available();
  return has;
}

// Everything below runs only where available() holds.
#pragma GCC push_options
#pragma GCC target("aes,vaes,pclmul,vpclmulqdq,avx2")

namespace {

// A step is the 256-bit GHASH's: 16 blocks, 8 registers. The frame is 32
// steps and one block; its body starts one block in, so the body's
// register j of a step is the high half of the frame's register j and the
// low half of j + 1, and the last of a step needs the first of the next,
// which is loaded once and carried over. The last step's last register is
// the tag's: nothing of it is decrypted.
constexpr size_t kRegisters = ghash_wide::ymm::kRegisters;
constexpr size_t kStepBytes = 32 * kRegisters;
constexpr size_t kSteps = kFrameSize / kStepBytes;
static_assert(kSteps * kStepBytes + 16 == kFrameSize);
static_assert(kRegisters == aes_ctr_wide::ymm::kWide);
static_assert(kFrameIvSize == 16 && kPageBodySize == kSteps * kStepBytes - 32);

// The frame usually comes from memory no cache holds: its lines are asked
// for this far ahead of their use, so that they arrive while the steps
// before them are worked on.
constexpr size_t kAheadBytes = 1024;

__m256i load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

}  // namespace

std::optional<Opened> open(const ghash_wide::KeyPowers& powers, const aes_ctr_wide::RoundKeys& keys,
                           const uint8_t* frame, BodyMut body) {
  __m256i next = load(frame);
  Opened out;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out.iv.data()), _mm256_castsi256_si128(next));
  if (!aes_ctr_wide::low_counter_fits(out.iv, kPageBodySize)) return std::nullopt;

  aes_ctr_wide::ymm::Schedule round;
  aes_ctr_wide::ymm::load_schedule(keys, round);
  __m256i counters = aes_ctr_wide::ymm::first_counters(out.iv);
  const __m256i reverse = aes_ctr_wide::ymm::lane_byte_reversal();

  ghash_wide::ymm::Powers powers_at;
  ghash_wide::ymm::load_powers(powers, powers_at);
  const __m128i h1 =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(powers.data() + 16 * (ghash_wide::kStepBlocks - 1)));
  __m128i y = _mm_setzero_si128();

  for (size_t line = 64; line < kAheadBytes; line += 64) __builtin_prefetch(frame + line);
  uint8_t* to = body.data();
  for (size_t step = 0; step < kSteps; ++step) {
    const size_t from = step * kStepBytes;
    for (size_t line = from + kAheadBytes; line < from + kAheadBytes + kStepBytes && line < kFrameSize; line += 64) {
      __builtin_prefetch(frame + line);
    }
    const bool last_step = step + 1 == kSteps;
    __m256i stream[kRegisters];
    aes_ctr_wide::ymm::keystream_wide(round, counters, reverse, stream);
    // The keystream is made here, its registers' rounds interleaved: left
    // to itself the compiler sinks each register's rounds to its use below,
    // where one register's fourteen dependent rounds run alone.
    for (size_t j = 0; j < kRegisters; ++j) asm("" : "+x"(stream[j]));
    // Each register of the frame is loaded once, hashed, and with the next
    // one decrypted into the body.
    ghash_wide::ymm::Sums sums = ghash_wide::ymm::no_sums();
    for (size_t j = 0; j < kRegisters; ++j) {
      const __m256i z = next;
      // The frame's last 16 bytes (the tag's second half) close the last step.
      const uint8_t* at = frame + from + 32 * (j + 1);
      next = !last_step || j + 1 < kRegisters
                 ? load(at)
                 : _mm256_zextsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
      ghash_wide::ymm::absorb(sums, ghash_wide::ymm::step_block_pair(z, reverse, y, j == 0), powers_at, j);
      if (last_step && j + 1 == kRegisters) break;
      const __m256i cipher = _mm256_permute2x128_si256(z, next, 0x21);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), _mm256_xor_si256(cipher, stream[j]));
      to += 32;
    }
    y = ghash_wide::ymm::reduce(sums);
  }
  // The last block, then the lengths block (the frame's length in bits, no
  // ciphertext), as `ghash_wide::hash_data` ends.
  y = ghash_wide::multiply(
      _mm_xor_si128(y, _mm_shuffle_epi8(_mm256_castsi256_si128(next), ghash_wide::byte_reversal())), h1);
  y = ghash_wide::absorb_lengths(y, kFrameSize, h1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out.hash.data()), _mm_shuffle_epi8(y, ghash_wide::byte_reversal()));
  // The round keys leave no copy in the registers' spill area.
  secure_zero(&round, sizeof(round));
  return out;
}

#pragma GCC pop_options

}  // namespace dz::storage::frame_open_wide::ymm
