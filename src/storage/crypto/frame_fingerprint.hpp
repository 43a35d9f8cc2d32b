// A keyed fingerprint of a whole frame (IV, ciphertext and stored tag):
// AES-128-GMAC under a secret key with a fixed nonce, the frame as the
// authenticated data. Two different frames share a fingerprint with
// probability below 2^-118 for a key nobody outside the process knows, and
// with hardware AES and carry-less multiplication it costs about a
// microsecond for a frame, against some 27 for the frame's HMAC-SHA256.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/secure.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/frame.hpp"

namespace dz::storage {

using FingerprintKey = SecretKey<16>;
using FrameFingerprint = std::array<uint8_t, 16>;

// A fresh key from the cryptographic generator.
FingerprintKey random_fingerprint_key();

FrameFingerprint frame_fingerprint(const FingerprintKey& key, FrameView frame);

// `frame_fingerprint` of the kFrameSize bytes at `frame`, and their body
// decrypted under `data_key` (as `aes256_ctr_xor` with the IV they hold)
// from the very bytes fingerprinted, each read once: for a frame read where
// it lies in the file's mapping, which may change under the reader, without
// copying it first. Nothing, and `body` untouched, where the processor lacks
// the wide instructions or the IV's counter would carry out of its low half.
struct FingerprintedBody {
  FrameFingerprint fp;
  Iv16 iv;
};
std::optional<FingerprintedBody> fingerprint_and_decrypt(const FingerprintKey& key, const Key32& data_key,
                                                         const uint8_t* frame, BodyMut body);

}  // namespace dz::storage
