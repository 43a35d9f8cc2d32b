// A keyed fingerprint of a whole frame (IV, ciphertext and stored tag):
// AES-128-GMAC under a secret key with a fixed nonce, the frame as the
// authenticated data. Two different frames share a fingerprint with
// probability below 2^-118 for a key nobody outside the process knows, and
// with hardware AES and carry-less multiplication it costs about a
// microsecond for a frame, against some 27 for the frame's HMAC-SHA256.
#pragma once

#include <array>
#include <cstdint>

#include "base/secure.hpp"
#include "storage/frame.hpp"

namespace dz::storage {

using FingerprintKey = SecretKey<16>;
using FrameFingerprint = std::array<uint8_t, 16>;

// A fresh key from the cryptographic generator.
FingerprintKey random_fingerprint_key();

FrameFingerprint frame_fingerprint(const FingerprintKey& key, FrameView frame);

}  // namespace dz::storage
