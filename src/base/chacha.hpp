// Seedable ChaCha random-number generation: the ChaCha block function, the
// ChaCha12 keystream generator (original layout: 256-bit key, 64-bit block
// counter from 0, 64-bit stream number), SplitMix64 and the expansion of a
// 64-bit seed into a 32-byte key by PCG32 (XSH-RR) steps.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace dz {

// One ChaCha block: `rounds` rounds (even) over the 16 input words, then the
// input added back word by word.
void chacha_block(const uint32_t in[16], uint32_t out[16], int rounds);

// SplitMix64 output for the state x (one step, wrapping arithmetic).
constexpr uint64_t splitmix64(uint64_t x) {
  uint64_t z = x + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Eight PCG32 outputs from the state s, stored little-endian one after another.
std::array<uint8_t, 32> expand_seed_key(uint64_t s);

class ChaCha12Rng {
 public:
  explicit ChaCha12Rng(std::span<const uint8_t, 32> key, uint64_t stream = 0);
  // Seeded from a 64-bit value through `expand_seed_key`.
  static ChaCha12Rng from_u64(uint64_t seed);

  // The keystream's little-endian 32-bit words, in order.
  uint32_t next_u32();
  // Two consecutive words, the first as the low half.
  uint64_t next_u64();
  // Uniform in [0, range) for range >= 1, by widening multiply with a
  // rejection zone (no modulo bias).
  uint32_t next_below(uint32_t range);

 private:
  void refill();
  static constexpr int kBlocks = 4;  // words are produced four blocks at a time
  uint32_t state_[16];
  uint32_t buf_[16 * kBlocks];
  unsigned pos_ = 16 * kBlocks;
};

}  // namespace dz
