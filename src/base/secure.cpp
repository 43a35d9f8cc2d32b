#include "base/secure.hpp"

#include <openssl/crypto.h>

#include <cstring>

namespace dz {

// glibc's explicit_bzero is its memset behind a barrier the compiler may
// not see through: it wipes a vector width at a time, where OpenSSL's
// cleanse stores eight bytes a step (a 1 KiB plaintext: about 130 cycles
// against 30).
void secure_zero(void* p, size_t n) {
  if (n != 0) explicit_bzero(p, n);
}

bool ct_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace dz
