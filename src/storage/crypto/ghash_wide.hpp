// GHASH thirty-two blocks at a time with carry-less multiplication on 512-bit
// registers (VPCLMULQDQ), where the processor has it: the products of a
// stretch of blocks with the matching powers of the hash key are summed and
// reduced once, so a frame's fingerprint costs about a third of the
// library's block-by-block hash. The value is exactly GHASH's; the tests
// hold the fingerprints to OpenSSL's GMAC.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/secure.hpp"

namespace dz::storage::ghash_wide {

// Whether this processor runs the code below (PCLMUL, VPCLMULQDQ, AVX-512
// F and BW).
bool available();

// Blocks hashed per step.
inline constexpr size_t kStepBlocks = 32;

// H^32 .. H^1 of a hash key H, in the byte-reversed form the multiplier
// works in; secret as the key is, wiped when they go.
using KeyPowers = SecretKey<kStepBlocks * 16>;

// Requires: available(). `h` is the hash key (the block cipher of zero).
void powers_of(const std::array<uint8_t, 16>& h, KeyPowers& out);

// GHASH of `bytes` bytes of authenticated data (the last block padded with
// zeros) and no ciphertext: the blocks, then the lengths block.
// Requires: available().
std::array<uint8_t, 16> hash_data(const KeyPowers& powers, const uint8_t* data, size_t bytes);

}  // namespace dz::storage::ghash_wide
