// OpenSSL's one-shot HMAC-SHA256 and seeded random bytes, the oracle and the
// input of the tests of tags computed side by side.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "storage/crypto/hmac.hpp"

namespace dz::storage::test_hmac {

inline std::vector<uint8_t> random_bytes_of(std::mt19937_64& rng, size_t n) {
  std::vector<uint8_t> out(n);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

inline Tag32 oracle(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  Tag32 tag;
  unsigned int len = 0;
  // A null key pointer asks OpenSSL for no key at all; an empty key is a
  // key of zero bytes.
  static const uint8_t none = 0;
  HMAC(EVP_sha256(), key.empty() ? &none : key.data(), static_cast<int>(key.size()), message.data(), message.size(),
       tag.data(), &len);
  return tag;
}

}  // namespace dz::storage::test_hmac
