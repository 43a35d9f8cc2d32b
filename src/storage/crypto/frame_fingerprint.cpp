#include "storage/crypto/frame_fingerprint.hpp"

#include <openssl/evp.h>
#include <openssl/modes.h>

#include <cstdlib>
#include <cstring>

#include "storage/crypto/frame_open_wide.hpp"
#include "storage/crypto/ghash_wide.hpp"
#include "storage/crypto/keys.hpp"

namespace dz::storage {
namespace {

using Block = std::array<uint8_t, 16>;

// One GMAC state per thread, keyed once: while the same key comes back
// (every frame of one open database) a fingerprint is the GHASH of the
// frame and one block copy, with no allocation, key schedule or cipher
// set-up. The library's GCM engine does the hashing (carry-less multiply
// where the processor has it); the AES block beneath it, needed only for
// the hash key and the nonce's mask, comes from an ECB context whose last
// answer is kept: the nonce never changes, so the mask is computed once per
// key. Freed (and wiped) when the thread ends.
struct ThreadGmac {
  EVP_CIPHER_CTX* ecb = nullptr;
  GCM128_CONTEXT* gcm = nullptr;
  FingerprintKey key;
  bool keyed = false;
  // The last block enciphered and its cipher block.
  Block last_in{};
  Block last_out{};
  bool last_known = false;
  // Where the wide GHASH runs: the key's hash powers and the nonce's mask,
  // for the key the GCM state holds.
  ghash_wide::KeyPowers powers;
  SecretKey<16> mask;
  bool wide_keyed = false;
  ThreadGmac() = default;
  ~ThreadGmac() {
    if (gcm) CRYPTO_gcm128_release(gcm);
    if (ecb) EVP_CIPHER_CTX_free(ecb);
    secure_zero(last_out.data(), last_out.size());
  }
};
thread_local ThreadGmac t_gmac;

// The fingerprints never leave the process, so one fixed nonce is enough:
// the tag is then GHASH under the secret hash key, masked by a secret block.
constexpr uint8_t kNonce[12] = {};

// AES-128 of one block under the thread's key (the GCM engine's block
// function; `state` is the thread's ThreadGmac).
void encipher_block(const unsigned char in[16], unsigned char out[16], const void* state) {
  auto& t = *static_cast<ThreadGmac*>(const_cast<void*>(state));
  if (t.last_known && std::memcmp(t.last_in.data(), in, 16) == 0) {
    std::memcpy(out, t.last_out.data(), 16);
    return;
  }
  int n = 0;
  // A failing cipher call means a broken library: a made-up fingerprint
  // could vouch for a frame nobody checked.
  if (EVP_EncryptUpdate(t.ecb, t.last_out.data(), &n, in, 16) != 1 || n != 16) std::abort();
  std::memcpy(t.last_in.data(), in, 16);
  t.last_known = true;
  std::memcpy(out, t.last_out.data(), 16);
}

// The thread's GCM state, keyed with `key`.
GCM128_CONTEXT* keyed_gcm(const FingerprintKey& key) {
  ThreadGmac& t = t_gmac;
  if (t.keyed && ct_equal(t.key.span(), key.span())) return t.gcm;
  t.keyed = false;
  t.wide_keyed = false;
  t.last_known = false;
  if (t.ecb == nullptr) {
    t.ecb = EVP_CIPHER_CTX_new();
    if (t.ecb == nullptr) std::abort();
  }
  if (EVP_EncryptInit_ex(t.ecb, EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(t.ecb, 0) != 1) {
    std::abort();
  }
  if (t.gcm == nullptr) {
    t.gcm = CRYPTO_gcm128_new(&t, encipher_block);
    if (t.gcm == nullptr) std::abort();
  } else {
    CRYPTO_gcm128_init(t.gcm, &t, encipher_block);
  }
  t.key = key;
  t.keyed = true;
  return t.gcm;
}

}  // namespace

FingerprintKey random_fingerprint_key() {
  FingerprintKey key;
  random_bytes(key.span());
  return key;
}

namespace {

// The thread's state for the wide GHASH under `key`: the hash key's
// powers and the mask of the one nonce's counter block.
const ThreadGmac& keyed_wide(const FingerprintKey& key) {
  (void)keyed_gcm(key);
  ThreadGmac& t = t_gmac;
  if (!t.wide_keyed) {
    Block zero{};
    SecretKey<16> h;
    encipher_block(zero.data(), h.data(), &t);
    std::array<uint8_t, 16> hash_key;
    std::memcpy(hash_key.data(), h.data(), 16);
    ghash_wide::powers_of(hash_key, t.powers);
    secure_zero(hash_key.data(), hash_key.size());
    Block counter{};
    std::memcpy(counter.data(), kNonce, sizeof(kNonce));
    counter[15] = 1;
    encipher_block(counter.data(), t.mask.data(), &t);
    t.wide_keyed = true;
  }
  return t;
}

}  // namespace

FrameFingerprint frame_fingerprint(const FingerprintKey& key, FrameView frame) {
  if (ghash_wide::available()) {
    const ThreadGmac& t = keyed_wide(key);
    FrameFingerprint out = ghash_wide::hash_data(t.powers, frame.data(), frame.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] ^= t.mask.data()[i];
    return out;
  }
  GCM128_CONTEXT* gcm = keyed_gcm(key);
  CRYPTO_gcm128_setiv(gcm, kNonce, sizeof(kNonce));
  if (CRYPTO_gcm128_aad(gcm, frame.data(), frame.size()) != 0) std::abort();
  FrameFingerprint out;
  CRYPTO_gcm128_tag(gcm, out.data(), out.size());
  return out;
}

std::optional<FingerprintedBody> fingerprint_and_decrypt(const FingerprintKey& key, const Key32& data_key,
                                                         const uint8_t* frame, BodyMut body) {
  if (!frame_open_wide::available()) return std::nullopt;
  const ThreadGmac& t = keyed_wide(key);
  auto opened = frame_open_wide::open(t.powers, aes_ctr_wide::thread_round_keys(data_key), frame, body);
  if (!opened) return std::nullopt;
  FingerprintedBody out{opened->hash, opened->iv};
  for (size_t i = 0; i < out.fp.size(); ++i) out.fp[i] ^= t.mask.data()[i];
  return out;
}

}  // namespace dz::storage
