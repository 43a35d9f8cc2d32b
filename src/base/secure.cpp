#include "base/secure.hpp"

#include <openssl/crypto.h>

namespace dz {

void secure_zero(void* p, size_t n) {
  if (n != 0) OPENSSL_cleanse(p, n);
}

bool ct_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace dz
