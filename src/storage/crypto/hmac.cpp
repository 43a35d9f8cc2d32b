// The low-level SHA-256 interface is deprecated in OpenSSL 3 but still shipped
// and accelerated; it lets the keyed state be copied by value.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "storage/crypto/hmac.hpp"

#include <openssl/sha.h>

#include <cstring>

#include "base/secure.hpp"
#include "storage/crypto/hmac_key_block.hpp"

namespace dz::storage {

static_assert(sizeof(SHA256_CTX) <= 112, "hash state does not fit its storage");

namespace {
constexpr size_t kBlock = kHmacBlock;

SHA256_CTX* ctx(unsigned char* p) { return reinterpret_cast<SHA256_CTX*>(p); }
const SHA256_CTX* ctx(const unsigned char* p) { return reinterpret_cast<const SHA256_CTX*>(p); }
}  // namespace

HmacSha256::HmacSha256(std::span<const uint8_t> key) {
  uint8_t block[kBlock];
  hmac_key_block(key, block);
  uint8_t pad[kBlock];
  for (size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
  SHA256_Init(ctx(inner_));
  SHA256_Update(ctx(inner_), pad, kBlock);
  for (size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
  SHA256_Init(ctx(outer_));
  SHA256_Update(ctx(outer_), pad, kBlock);
  secure_zero(block, sizeof block);
  secure_zero(pad, sizeof pad);
}

HmacSha256::HmacSha256(const HmacSha256& o) {
  std::memcpy(inner_, o.inner_, sizeof inner_);
  std::memcpy(outer_, o.outer_, sizeof outer_);
}

HmacSha256& HmacSha256::operator=(const HmacSha256& o) {
  std::memcpy(inner_, o.inner_, sizeof inner_);
  std::memcpy(outer_, o.outer_, sizeof outer_);
  return *this;
}

HmacSha256::~HmacSha256() {
  secure_zero(inner_, sizeof inner_);
  secure_zero(outer_, sizeof outer_);
}

HmacSha256& HmacSha256::update(const void* data, size_t len) {
  if (len != 0) SHA256_Update(ctx(inner_), data, len);
  return *this;
}

Tag32 HmacSha256::finalize() const {
  SHA256_CTX inner = *ctx(inner_);
  SHA256_CTX outer = *ctx(outer_);
  uint8_t inner_digest[32];
  SHA256_Final(inner_digest, &inner);
  SHA256_Update(&outer, inner_digest, sizeof inner_digest);
  Tag32 tag;
  SHA256_Final(tag.data(), &outer);
  secure_zero(&inner, sizeof inner);
  secure_zero(&outer, sizeof outer);
  secure_zero(inner_digest, sizeof inner_digest);
  return tag;
}

Tag32 HmacSha256::update_finalize(std::span<const uint8_t> data) const {
  HmacSha256 copy(*this);
  copy.update(data);
  return copy.finalize();
}

Tag32 hmac_sha256_raw(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  return HmacSha256(key).update_finalize(message);
}

}  // namespace dz::storage
