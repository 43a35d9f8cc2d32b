// GHASH thirty-two blocks at a time with carry-less multiplication on 512-bit
// registers (VPCLMULQDQ with AVX-512), or sixteen at a time on 256-bit ones
// (VPCLMULQDQ with AVX2), where the processor has either: the products of a
// stretch of blocks with the matching powers of the hash key are summed and
// reduced once, so a frame's fingerprint costs a fraction of the library's
// block-by-block hash. The value is exactly GHASH's; the tests hold both
// forms to OpenSSL's GMAC.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/secure.hpp"

namespace dz::storage::ghash_wide {

// Whether this processor runs the code below (PCLMUL and VPCLMULQDQ, with
// AVX-512 F and BW or with AVX2).
bool available();

// Blocks hashed per step of the 512-bit form; the 256-bit form takes the
// lower half of its powers.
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

// The two forms `hash_data` chooses from, the 512-bit one where both run;
// named for the tests, which hold each to the library where it runs.
namespace zmm {
bool available();
// Requires: zmm::available().
std::array<uint8_t, 16> hash_data(const KeyPowers& powers, const uint8_t* data, size_t bytes);
}  // namespace zmm
namespace ymm {
bool available();
// Requires: ymm::available().
std::array<uint8_t, 16> hash_data(const KeyPowers& powers, const uint8_t* data, size_t bytes);
}  // namespace ymm

}  // namespace dz::storage::ghash_wide
