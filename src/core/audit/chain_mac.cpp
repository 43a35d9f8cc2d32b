#include "core/audit/chain_mac.hpp"

#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>

namespace dz::core::audit {
namespace {

[[noreturn]] void libcrypto_failed() {
  // Only allocation failure inside libcrypto reaches here; a tag computed
  // from a half-initialised state would silently break the chain.
  std::abort();
}

EVP_MAC_CTX* new_keyed_context(const AuditKey& key) {
  // Fetching the algorithm is a registry lookup; do it once per process.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  if (ctx == nullptr || EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) libcrypto_failed();
  return ctx;
}

// Finishes HMAC over two parts from a keyed state it consumes.
ChainValue finish_two_parts(EVP_MAC_CTX* ctx, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  ChainValue out{};
  size_t len = 0;
  if (EVP_MAC_update(ctx, a.data(), a.size()) != 1 || EVP_MAC_update(ctx, b.data(), b.size()) != 1 ||
      EVP_MAC_final(ctx, out.data(), &len, out.size()) != 1 || len != out.size())
    libcrypto_failed();
  EVP_MAC_CTX_free(ctx);
  return out;
}

ChainValue hmac_two_parts(const AuditKey& key, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return finish_two_parts(new_keyed_context(key), a, b);
}

}  // namespace

ChainMac::ChainMac(const AuditKey& key) : keyed_(new_keyed_context(key)) {}

ChainMac::~ChainMac() { EVP_MAC_CTX_free(keyed_); }

ChainValue ChainMac::tag(const ChainValue& previous, std::span<const uint8_t> covered) const {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(keyed_);
  if (ctx == nullptr) libcrypto_failed();
  return finish_two_parts(ctx, previous, covered);
}

bool ChainMac::matches(const ChainValue& previous, std::span<const uint8_t> covered,
                       std::span<const uint8_t> stored) const {
  return tags_equal_ct(tag(previous, covered), stored);
}

ChainValue chain_tag(const AuditKey& key, const ChainValue& previous,
                     std::span<const uint8_t> covered) {
  return hmac_two_parts(key, previous, covered);
}

bool chain_tag_matches(const AuditKey& key, const ChainValue& previous,
                       std::span<const uint8_t> covered, std::span<const uint8_t> stored) {
  ChainValue expected = chain_tag(key, previous, covered);
  return tags_equal_ct(expected, stored);
}

ChainValue audit_hmac(const AuditKey& key, std::span<const uint8_t> message) {
  return hmac_two_parts(key, message, {});
}

bool tags_equal_ct(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && a.size() == 32 && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace dz::core::audit
