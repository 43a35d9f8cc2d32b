#include "storage/crypto/frame_fingerprint.hpp"

#include <openssl/evp.h>

#include <cstdlib>

#include "storage/crypto/keys.hpp"

namespace dz::storage {
namespace {

// One reusable GCM context per thread, keyed once: while the same key comes
// back (every frame of one open database) a fingerprint only resets the
// nonce, so it costs neither an allocation nor a key schedule. Freed (and
// wiped by the library) when the thread ends.
struct ThreadGmac {
  EVP_CIPHER_CTX* ctx = nullptr;
  FingerprintKey key;
  bool keyed = false;
  ThreadGmac() = default;
  ~ThreadGmac() {
    if (ctx) EVP_CIPHER_CTX_free(ctx);
  }
};
thread_local ThreadGmac t_gmac;

// The fingerprints never leave the process, so one fixed nonce is enough:
// the tag is then GHASH under the secret hash key, masked by a secret block.
constexpr uint8_t kNonce[12] = {};

}  // namespace

FingerprintKey random_fingerprint_key() {
  FingerprintKey key;
  random_bytes(key.span());
  return key;
}

FrameFingerprint frame_fingerprint(const FingerprintKey& key, FrameView frame) {
  ThreadGmac& t = t_gmac;
  if (t.ctx == nullptr) {
    t.ctx = EVP_CIPHER_CTX_new();
    if (t.ctx == nullptr) std::abort();
  }
  bool ok;
  if (t.keyed && ct_equal(t.key.span(), key.span())) {
    ok = EVP_EncryptInit_ex(t.ctx, nullptr, nullptr, nullptr, kNonce) == 1;
  } else {
    t.keyed = false;
    ok = EVP_EncryptInit_ex(t.ctx, EVP_aes_128_gcm(), nullptr, key.data(), kNonce) == 1;
    if (ok) {
      t.key = key;
      t.keyed = true;
    }
  }
  int n = 0;
  uint8_t none[16];
  FrameFingerprint out;
  ok = ok && EVP_EncryptUpdate(t.ctx, nullptr, &n, frame.data(), static_cast<int>(frame.size())) == 1 &&
       EVP_EncryptFinal_ex(t.ctx, none, &n) == 1 &&
       EVP_CIPHER_CTX_ctrl(t.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(out.size()), out.data()) == 1;
  // A failing cipher call means a broken library: a made-up fingerprint
  // could vouch for a frame nobody checked.
  if (!ok) std::abort();
  return out;
}

}  // namespace dz::storage
