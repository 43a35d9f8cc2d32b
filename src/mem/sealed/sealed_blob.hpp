// The sealed plaintext of an encrypted region's atom, before encryption.
// Little-endian, fields back to back:
//   dim u16 | dim x f32 embedding | text length u32 | text | payload length u32 | payload JSON text
// exactly 10 + 4 x dim + text length + payload length bytes; nothing may
// follow the payload. Encrypted, it becomes IV (16) | AES-256-CTR
// ciphertext | HMAC-SHA256 tag (32) over the atom id, IV and ciphertext.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "mem/error/memory_error.hpp"

namespace dz::mem {

// The caller wipes the returned buffer (scrub_bytes) when done with it.
std::vector<uint8_t> build_sealed_blob(std::span<const float> embedding, std::string_view text,
                                       std::string_view payload_json);

// Views into a sealed plaintext.
struct SealedBlobParts {
  uint16_t dim = 0;
  std::span<const uint8_t> embedding;  // dim x 4 bytes
  std::span<const uint8_t> text;
  std::span<const uint8_t> payload;
};

// "sealed atom blob is truncated" or "sealed atom blob has trailing bytes".
Result<SealedBlobParts, MemoryError> parse_sealed_blob(std::span<const uint8_t> plaintext);

std::vector<float> decode_sealed_embedding(const SealedBlobParts& parts);

// The decoded content; the text and payload text are UTF-8 checked.
struct DecodedSealedPayload {
  std::vector<float> embedding;
  std::string text;
  std::string payload_json;
  // Wipes all three.
  void scrub();
};
Result<DecodedSealedPayload, MemoryError> decode_sealed_payload(std::span<const uint8_t> plaintext);

}  // namespace dz::mem
