// Seals a variable-length value under keys of its own (cryptographic erasure:
// destroying the keys makes it unreadable): IV || AES-256-CTR ciphertext ||
// HMAC-SHA256 over the caller's 64-bit context, the IV and the ciphertext.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/error.hpp"

namespace dz::storage {

inline constexpr size_t kPayloadOverhead = 48;

std::vector<uint8_t> encrypt_payload(const DataMacKeys& keys, uint64_t context,
                                     std::span<const uint8_t> plaintext);

// `out` becomes a fresh IV || the ciphertext of `plaintext` || 32 zero bytes
// for the tag, which the caller computes over the context and out's first
// 16 + plaintext.size() bytes.
void encrypt_payload_untagged(const DataMacKeys& keys, std::span<const uint8_t> plaintext,
                              std::vector<uint8_t>& out);

// The plaintext of `sealed` (IV || ciphertext || tag, at least the
// overhead long) when `tag`, computed over the context and its IV and
// ciphertext, equals the tag it holds; `RegionSealTampered` otherwise.
Result<std::vector<uint8_t>, StorageError> decrypt_payload_tagged(const DataMacKeys& keys,
                                                                  std::span<const uint8_t> sealed, const Tag32& tag);

// `RegionSealTampered` for a short input, a wrong key or context, or any
// altered byte; no plaintext is produced then.
Result<std::vector<uint8_t>, StorageError> decrypt_payload(const DataMacKeys& keys,
                                                           uint64_t context,
                                                           std::span<const uint8_t> sealed);

}  // namespace dz::storage
