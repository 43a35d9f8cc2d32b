#include "sync/noise/noise_state.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <limits>

#include "base/le.hpp"
#include "base/os_random.hpp"

namespace dz::sync::noise {

namespace {

constexpr uint64_t kReservedNonce = std::numeric_limits<uint64_t>::max();

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

struct PKey {
  EVP_PKEY* key = nullptr;
  ~PKey() { EVP_PKEY_free(key); }
};

void nonce_bytes(uint64_t n, uint8_t out[12]) {
  std::memset(out, 0, 4);
  store_u64(out + 4, n);
}

Result<std::array<uint8_t, 32>, NoiseError> x25519_public(const Key32& priv) {
  PKey k;
  k.key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  if (k.key == nullptr) return fail(NoiseError("X25519 key could not be made"));
  std::array<uint8_t, 32> pub{};
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(k.key, pub.data(), &len) != 1 || len != 32)
    return fail(NoiseError("X25519 public key could not be derived"));
  return pub;
}

Result<Key32, NoiseError> x25519(const Key32& priv, const std::array<uint8_t, 32>& peer_pub) {
  PKey mine, theirs;
  mine.key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  theirs.key = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_pub.data(), 32);
  if (mine.key == nullptr || theirs.key == nullptr) return fail(NoiseError("X25519 key could not be made"));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine.key, nullptr);
  Key32 shared;
  size_t len = 32;
  const bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, theirs.key) == 1 &&
                  EVP_PKEY_derive(ctx, shared.data(), &len) == 1 && len == 32;
  EVP_PKEY_CTX_free(ctx);
  // A low-order peer key yields an all-zero secret, which OpenSSL refuses.
  if (!ok) return fail(NoiseError("X25519 key agreement failed"));
  return shared;
}

// HKDF with HMAC-BLAKE2s: up to three 32-byte outputs.
void hkdf(const Hash32& ck, const uint8_t* ikm, size_t len, int outputs, Hash32* out) {
  Hash32 temp = hmac_blake2s(ck.data(), ck.size(), ikm, len);
  uint8_t buf[33];
  uint8_t counter = 1;
  out[0] = hmac_blake2s(temp.data(), temp.size(), &counter, 1);
  for (int i = 1; i < outputs; ++i) {
    std::memcpy(buf, out[i - 1].data(), 32);
    buf[32] = static_cast<uint8_t>(i + 1);
    out[i] = hmac_blake2s(temp.data(), temp.size(), buf, 33);
  }
  secure_zero(temp.data(), temp.size());
  secure_zero(buf, sizeof buf);
}

Key32 key_of(const Hash32& h) { return Key32(std::span<const uint8_t, 32>(h)); }

}  // namespace

Hash32 blake2s(const uint8_t* data, size_t len) {
  Hash32 out{};
  unsigned int n = 0;
  EVP_Digest(data, len, out.data(), &n, EVP_blake2s256(), nullptr);
  return out;
}

Hash32 hmac_blake2s(const uint8_t* key, size_t key_len, const uint8_t* data, size_t len) {
  Hash32 out{};
  unsigned int n = 0;
  HMAC(EVP_blake2s256(), key, static_cast<int>(key_len), data, len, out.data(), &n);
  return out;
}

Result<Bytes, NoiseError> CipherState::encrypt_with_ad(const uint8_t* ad, size_t ad_len, const uint8_t* pt,
                                                       size_t len) {
  if (!key_) return Bytes(pt, pt + len);
  if (nonce_ == kReservedNonce) return fail(NoiseError(kNonceExhausted));
  uint8_t iv[12];
  nonce_bytes(nonce_, iv);
  CipherCtx c;
  Bytes out(len + kTagSize);
  int n = 0, m = 0;
  bool ok = c.ctx != nullptr && EVP_EncryptInit_ex(c.ctx, EVP_chacha20_poly1305(), nullptr, key_->data(), iv) == 1 &&
            (ad_len == 0 || EVP_EncryptUpdate(c.ctx, nullptr, &n, ad, static_cast<int>(ad_len)) == 1) &&
            (len == 0 || EVP_EncryptUpdate(c.ctx, out.data(), &n, pt, static_cast<int>(len)) == 1) &&
            EVP_EncryptFinal_ex(c.ctx, out.data() + (len == 0 ? 0 : n), &m) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + len) == 1;
  if (!ok) return fail(NoiseError("ChaCha20-Poly1305 encryption failed"));
  ++nonce_;
  return out;
}

Result<Bytes, NoiseError> CipherState::decrypt_with_ad(const uint8_t* ad, size_t ad_len, const uint8_t* ct,
                                                       size_t len) {
  if (!key_) return Bytes(ct, ct + len);
  if (nonce_ == kReservedNonce) return fail(NoiseError(kNonceExhausted));
  if (len < kTagSize) return fail(NoiseError(kAuthenticationFailed));
  const size_t pt_len = len - kTagSize;
  uint8_t iv[12];
  nonce_bytes(nonce_, iv);
  CipherCtx c;
  Bytes out(pt_len);
  int n = 0, m = 0;
  uint8_t tag[kTagSize];
  std::memcpy(tag, ct + pt_len, kTagSize);
  bool ok = c.ctx != nullptr && EVP_DecryptInit_ex(c.ctx, EVP_chacha20_poly1305(), nullptr, key_->data(), iv) == 1 &&
            (ad_len == 0 || EVP_DecryptUpdate(c.ctx, nullptr, &n, ad, static_cast<int>(ad_len)) == 1) &&
            (pt_len == 0 || EVP_DecryptUpdate(c.ctx, out.data(), &n, ct, static_cast<int>(pt_len)) == 1) &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(c.ctx, out.data() + (pt_len == 0 ? 0 : n), &m) == 1;
  if (!ok) {
    secure_zero(out.data(), out.size());
    return fail(NoiseError(kAuthenticationFailed));
  }
  ++nonce_;
  return out;
}

Result<uint64_t, NoiseError> CipherState::take_nonces(uint64_t count) {
  if (count > kReservedNonce - nonce_) return fail(NoiseError(kNonceExhausted));
  const uint64_t first = nonce_;
  nonce_ += count;
  return first;
}

Result<void, NoiseError> CipherState::seal(uint64_t nonce, std::span<const uint8_t> head,
                                           std::span<const uint8_t> tail, uint8_t* out) const {
  if (!key_) return fail(NoiseError("Noise cipher state has no key"));
  uint8_t iv[12];
  nonce_bytes(nonce, iv);
  CipherCtx c;
  int n = 0, m = 0;
  const size_t len = head.size() + tail.size();
  bool ok = c.ctx != nullptr && EVP_EncryptInit_ex(c.ctx, EVP_chacha20_poly1305(), nullptr, key_->data(), iv) == 1 &&
            (head.empty() ||
             EVP_EncryptUpdate(c.ctx, out, &n, head.data(), static_cast<int>(head.size())) == 1) &&
            (tail.empty() ||
             EVP_EncryptUpdate(c.ctx, out + head.size(), &n, tail.data(), static_cast<int>(tail.size())) == 1) &&
            EVP_EncryptFinal_ex(c.ctx, out + len, &m) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + len) == 1;
  if (!ok) return fail(NoiseError("ChaCha20-Poly1305 encryption failed"));
  return {};
}

Result<void, NoiseError> CipherState::open(uint64_t nonce, const uint8_t* ct, size_t len, uint8_t* out) const {
  if (!key_) return fail(NoiseError("Noise cipher state has no key"));
  if (len < kTagSize) return fail(NoiseError(kAuthenticationFailed));
  const size_t pt_len = len - kTagSize;
  uint8_t iv[12];
  nonce_bytes(nonce, iv);
  CipherCtx c;
  int n = 0, m = 0;
  uint8_t tag[kTagSize];
  std::memcpy(tag, ct + pt_len, kTagSize);
  bool ok = c.ctx != nullptr && EVP_DecryptInit_ex(c.ctx, EVP_chacha20_poly1305(), nullptr, key_->data(), iv) == 1 &&
            (pt_len == 0 || EVP_DecryptUpdate(c.ctx, out, &n, ct, static_cast<int>(pt_len)) == 1) &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(c.ctx, out + pt_len, &m) == 1;
  if (!ok) {
    secure_zero(out, pt_len);
    return fail(NoiseError(kAuthenticationFailed));
  }
  return {};
}

SymmetricState::SymmetricState() {
  // The name is longer than the hash, so it is hashed rather than padded.
  constexpr size_t name_len = sizeof(kProtocolName) - 1;
  static_assert(name_len > 32);
  h_ = blake2s(reinterpret_cast<const uint8_t*>(kProtocolName), name_len);
  ck_ = h_;
}

SymmetricState::~SymmetricState() {
  secure_zero(ck_.data(), ck_.size());
  secure_zero(h_.data(), h_.size());
}

void SymmetricState::mix_hash(const uint8_t* data, size_t len) {
  Bytes buf(h_.begin(), h_.end());
  buf.insert(buf.end(), data, data + len);
  h_ = blake2s(buf.data(), buf.size());
}

void SymmetricState::mix_key(const uint8_t* ikm, size_t len) {
  Hash32 out[2];
  hkdf(ck_, ikm, len, 2, out);
  ck_ = out[0];
  cipher_ = CipherState(key_of(out[1]));
  secure_zero(out, sizeof out);
}

void SymmetricState::mix_key_and_hash(const uint8_t* ikm, size_t len) {
  Hash32 out[3];
  hkdf(ck_, ikm, len, 3, out);
  ck_ = out[0];
  mix_hash(out[1].data(), out[1].size());
  cipher_ = CipherState(key_of(out[2]));
  secure_zero(out, sizeof out);
}

Result<Bytes, NoiseError> SymmetricState::encrypt_and_hash(const uint8_t* pt, size_t len) {
  Bytes ct = DZ_TRY(cipher_.encrypt_with_ad(h_.data(), h_.size(), pt, len));
  mix_hash(ct.data(), ct.size());
  return ct;
}

Result<Bytes, NoiseError> SymmetricState::decrypt_and_hash(const uint8_t* ct, size_t len) {
  Bytes pt = DZ_TRY(cipher_.decrypt_with_ad(h_.data(), h_.size(), ct, len));
  mix_hash(ct, len);
  return pt;
}

std::pair<CipherState, CipherState> SymmetricState::split() {
  Hash32 out[2];
  hkdf(ck_, nullptr, 0, 2, out);
  std::pair<CipherState, CipherState> states{CipherState(key_of(out[0])), CipherState(key_of(out[1]))};
  secure_zero(out, sizeof out);
  return states;
}

HandshakeState::HandshakeState(bool initiator, const Key32& psk, const Bytes& prologue,
                               std::optional<Key32> fixed_ephemeral)
    : initiator_(initiator),
      symmetric_(std::make_unique<SymmetricState>()),
      psk_(psk),
      fixed_ephemeral_(std::move(fixed_ephemeral)) {
  symmetric_->mix_hash(prologue.data(), prologue.size());
}

HandshakeState::HandshakeState(HandshakeState&&) noexcept = default;
HandshakeState::~HandshakeState() = default;

Result<HandshakeState, NoiseError> HandshakeState::initiator(const Key32& psk, const Bytes& prologue,
                                                             std::optional<Key32> fixed_ephemeral) {
  return HandshakeState(true, psk, prologue, std::move(fixed_ephemeral));
}

Result<HandshakeState, NoiseError> HandshakeState::responder(const Key32& psk, const Bytes& prologue,
                                                             std::optional<Key32> fixed_ephemeral) {
  return HandshakeState(false, psk, prologue, std::move(fixed_ephemeral));
}

Result<void, NoiseError> HandshakeState::make_ephemeral() {
  if (fixed_ephemeral_) {
    e_private_ = *fixed_ephemeral_;
  } else if (!os_random_bytes(e_private_.data(), 32)) {
    return fail(NoiseError("the system random source failed"));
  }
  e_public_ = DZ_TRY(x25519_public(e_private_));
  return {};
}

// Message 1 (initiator): psk, e. Message 2 (responder): e, ee. With a psk
// in the pattern, `e` also mixes the public key into the chaining key.
Result<Bytes, NoiseError> HandshakeState::write_message(const Bytes& payload) {
  const bool my_turn = initiator_ ? step_ == 0 : step_ == 1;
  if (!my_turn) return fail(NoiseError("Noise handshake message out of turn"));
  if (step_ == 0) symmetric_->mix_key_and_hash(psk_.data(), 32);
  DZ_CHECK(make_ephemeral());
  Bytes out(e_public_.begin(), e_public_.end());
  symmetric_->mix_hash(e_public_.data(), 32);
  symmetric_->mix_key(e_public_.data(), 32);
  if (step_ == 1) {
    Key32 shared = DZ_TRY(x25519(e_private_, re_));
    symmetric_->mix_key(shared.data(), 32);
  }
  Bytes ct = DZ_TRY(symmetric_->encrypt_and_hash(payload.data(), payload.size()));
  out.insert(out.end(), ct.begin(), ct.end());
  if (out.size() > kMaxNoiseMessage) return fail(NoiseError("Noise handshake message too large"));
  ++step_;
  return out;
}

Result<Bytes, NoiseError> HandshakeState::read_message(const uint8_t* msg, size_t len) {
  const bool their_turn = initiator_ ? step_ == 1 : step_ == 0;
  if (!their_turn) return fail(NoiseError("Noise handshake message out of turn"));
  if (len < kDhSize + kTagSize) return fail(NoiseError("Noise handshake message too short"));
  if (step_ == 0) symmetric_->mix_key_and_hash(psk_.data(), 32);
  std::memcpy(re_.data(), msg, 32);
  symmetric_->mix_hash(re_.data(), 32);
  symmetric_->mix_key(re_.data(), 32);
  if (step_ == 1) {
    Key32 shared = DZ_TRY(x25519(e_private_, re_));
    symmetric_->mix_key(shared.data(), 32);
  }
  Bytes payload = DZ_TRY(symmetric_->decrypt_and_hash(msg + 32, len - 32));
  ++step_;
  return payload;
}

Result<TransportStates, NoiseError> HandshakeState::into_transport() {
  if (!finished()) return fail(NoiseError("Noise handshake is not finished"));
  auto [first, second] = symmetric_->split();
  if (initiator_) return TransportStates{std::move(first), std::move(second)};
  return TransportStates{std::move(second), std::move(first)};
}

}  // namespace dz::sync::noise
