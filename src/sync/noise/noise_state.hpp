// The Noise protocol framework for the one protocol replication speaks,
// Noise_NNpsk0_25519_ChaChaPoly_BLAKE2s: the cipher state (ChaCha20-Poly1305
// with a 64-bit counter nonce), the symmetric state (BLAKE2s hash and
// HMAC-BLAKE2s key derivation) and the two-message NNpsk0 handshake. Every
// key it holds is wiped when the state is destroyed.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/secure.hpp"

namespace dz::sync::noise {

using Bytes = std::vector<uint8_t>;
using Key32 = SecretKey<32>;
using Hash32 = std::array<uint8_t, 32>;

inline constexpr char kProtocolName[] = "Noise_NNpsk0_25519_ChaChaPoly_BLAKE2s";
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kDhSize = 32;
inline constexpr size_t kMaxNoiseMessage = 65535;

// The framework's own failure texts (carried inside "handshake failed: {}").
using NoiseError = std::string;
inline constexpr char kAuthenticationFailed[] = "Noise message authentication failed";
inline constexpr char kNonceExhausted[] = "Noise nonce exhausted";

class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(const Key32& key) : key_(key) {}
  // For tests of the reserved last nonce.
  void set_nonce(uint64_t n) { nonce_ = n; }

  // Without a key both return the input unchanged, as the framework defines.
  Result<Bytes, NoiseError> encrypt_with_ad(const uint8_t* ad, size_t ad_len, const uint8_t* pt, size_t len);
  Result<Bytes, NoiseError> decrypt_with_ad(const uint8_t* ad, size_t ad_len, const uint8_t* ct, size_t len);

  // Transport messages without associated data, sealed or opened in place
  // and on several threads at once: `take_nonces` hands out the next
  // `count` nonces (none when one of them would be the reserved last
  // nonce); `seal` and `open` then use one each. `seal` encrypts the bytes
  // of `head` followed by those of `tail` into `out` (their length plus
  // the tag); `open` authenticates `len` bytes and decrypts them into `out`
  // (`len` less the tag). Both need a key.
  Result<uint64_t, NoiseError> take_nonces(uint64_t count);
  Result<void, NoiseError> seal(uint64_t nonce, std::span<const uint8_t> head, std::span<const uint8_t> tail,
                                uint8_t* out) const;
  Result<void, NoiseError> open(uint64_t nonce, const uint8_t* ct, size_t len, uint8_t* out) const;

 private:
  std::optional<Key32> key_;
  uint64_t nonce_ = 0;
};

class SymmetricState {
 public:
  SymmetricState();
  ~SymmetricState();
  SymmetricState(const SymmetricState&) = delete;
  SymmetricState& operator=(const SymmetricState&) = delete;

  void mix_hash(const uint8_t* data, size_t len);
  void mix_key(const uint8_t* ikm, size_t len);
  void mix_key_and_hash(const uint8_t* ikm, size_t len);
  Result<Bytes, NoiseError> encrypt_and_hash(const uint8_t* pt, size_t len);
  Result<Bytes, NoiseError> decrypt_and_hash(const uint8_t* ct, size_t len);
  // The two transport cipher states; the first is the initiator's sender.
  std::pair<CipherState, CipherState> split();

 private:
  Hash32 ck_{};
  Hash32 h_{};
  CipherState cipher_;
};

struct TransportStates {
  CipherState send;
  CipherState recv;
};

class HandshakeState {
 public:
  // `fixed_ephemeral` replaces the freshly drawn ephemeral private key
  // (tests reproduce published vectors with it).
  static Result<HandshakeState, NoiseError> initiator(const Key32& psk, const Bytes& prologue = {},
                                                      std::optional<Key32> fixed_ephemeral = std::nullopt);
  static Result<HandshakeState, NoiseError> responder(const Key32& psk, const Bytes& prologue = {},
                                                      std::optional<Key32> fixed_ephemeral = std::nullopt);

  HandshakeState(HandshakeState&&) noexcept;
  ~HandshakeState();

  // The next handshake message of this side carrying `payload`.
  Result<Bytes, NoiseError> write_message(const Bytes& payload = {});
  // Reads the peer's next handshake message; answers its payload.
  Result<Bytes, NoiseError> read_message(const uint8_t* msg, size_t len);
  bool finished() const { return step_ == 2; }
  // Transport mode: only once both messages went by.
  Result<TransportStates, NoiseError> into_transport();

 private:
  HandshakeState(bool initiator, const Key32& psk, const Bytes& prologue, std::optional<Key32> fixed_ephemeral);
  Result<void, NoiseError> make_ephemeral();

  bool initiator_ = false;
  int step_ = 0;
  std::unique_ptr<SymmetricState> symmetric_;
  Key32 psk_;
  std::optional<Key32> fixed_ephemeral_;
  Key32 e_private_;
  std::array<uint8_t, 32> e_public_{};
  std::array<uint8_t, 32> re_{};
};

// BLAKE2s-256 and HMAC-BLAKE2s (block 64), exposed for the tests.
Hash32 blake2s(const uint8_t* data, size_t len);
Hash32 hmac_blake2s(const uint8_t* key, size_t key_len, const uint8_t* data, size_t len);

}  // namespace dz::sync::noise
