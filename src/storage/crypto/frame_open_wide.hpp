// A frame read straight from where it lies (the file's mapping) in one pass:
// each 64 bytes are loaded once, hashed into the frame's GHASH and, shifted
// by the IV's 16 bytes, XOR-ed with the AES-256-CTR keystream into the body.
// The bytes hashed are thus the very bytes decrypted, with no copy of the
// frame taken first, and the frame's fetch from memory overlaps the cipher
// work instead of preceding it. The values are exactly `ghash_wide::hash_data`
// of the frame and `aes_ctr_wide::xor_keystream` of its ciphertext under the
// IV it holds; the tests hold them to those.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "storage/crypto/aes_ctr_wide.hpp"
#include "storage/crypto/ghash_wide.hpp"
#include "storage/frame.hpp"

namespace dz::storage::frame_open_wide {

// Whether this processor runs the code below (both wide codes' needs, in
// their 512-bit or their 256-bit forms).
bool available();

struct Opened {
  std::array<uint8_t, 16> hash;  // GHASH of the whole frame, as `ghash_wide::hash_data` gives it
  Iv16 iv;                       // the frame's IV, from the bytes hashed
};

// Hashes the kFrameSize bytes at `frame` and decrypts their body into
// `body`. Nothing, and `body` untouched, when the IV's counter would carry
// out of its low half within the body (`aes_ctr_wide::low_counter_fits`).
// Requires: available().
std::optional<Opened> open(const ghash_wide::KeyPowers& powers, const aes_ctr_wide::RoundKeys& keys,
                           const uint8_t* frame, BodyMut body);

// The two forms `open` chooses from, the 512-bit one where both run; named
// for the tests, which hold each to the library where it runs.
namespace zmm {
bool available();
// Requires: zmm::available().
std::optional<Opened> open(const ghash_wide::KeyPowers& powers, const aes_ctr_wide::RoundKeys& keys,
                           const uint8_t* frame, BodyMut body);
}  // namespace zmm
namespace ymm {
bool available();
// Requires: ymm::available().
std::optional<Opened> open(const ghash_wide::KeyPowers& powers, const aes_ctr_wide::RoundKeys& keys,
                           const uint8_t* frame, BodyMut body);
}  // namespace ymm

}  // namespace dz::storage::frame_open_wide
