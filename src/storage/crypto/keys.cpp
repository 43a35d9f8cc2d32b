#include "storage/crypto/keys.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/le.hpp"
#include "base/os_random.hpp"
#include "storage/crypto/aes_ctr_wide.hpp"
#include "storage/crypto/key_wrap_many.hpp"
#include "storage/crypto/key_wrap_setups.hpp"
#include "storage/crypto/labels.hpp"

namespace dz::storage {
namespace {

std::span<const uint8_t> label_bytes(std::string_view label) {
  return {reinterpret_cast<const uint8_t*>(label.data()), label.size()};
}

Key32 to_key(Tag32& tag) {
  Key32 key{std::span<const uint8_t, 32>(tag)};
  secure_zero(tag.data(), tag.size());
  return key;
}

// A cipher context kept per thread with the key it was set up for, so that
// while the same key comes back neither a context nor a key schedule is
// made again. Freed (and wiped) when the thread ends.
struct KeyedContext {
  EVP_CIPHER_CTX* ctx = nullptr;
  Key32 key;
  bool keyed = false;
  KeyedContext() = default;
  ~KeyedContext() {
    if (ctx) EVP_CIPHER_CTX_free(ctx);
  }
  KeyedContext(const KeyedContext&) = delete;
  KeyedContext& operator=(const KeyedContext&) = delete;

  // The context, made on first use.
  EVP_CIPHER_CTX* context() {
    if (ctx == nullptr) {
      ctx = EVP_CIPHER_CTX_new();
      if (ctx == nullptr) std::abort();
    }
    return ctx;
  }
  bool keyed_for(const Key32& k) const { return keyed && ct_equal(key.span(), k.span()); }
};

// The counter-mode context: every page of a database comes back with the
// same key, so a page only sets the counter block again. Where the wide
// counter mode runs, its round keys are kept the same way, for the key in
// `wide_key`.
struct ThreadCipher {
  KeyedContext ctr;
  aes_ctr_wide::RoundKeys wide;
  Key32 wide_key;
  bool wide_keyed = false;
};
thread_local ThreadCipher t_cipher;

// The thread's context, set up for `key` with its counter at `iv`.
EVP_CIPHER_CTX* ctr_context(const Key32& key, const Iv16& iv) {
  KeyedContext& t = t_cipher.ctr;
  EVP_CIPHER_CTX* ctx = t.context();
  bool ok;
  if (t.keyed_for(key)) {
    ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()) == 1;
  } else {
    t.keyed = false;
    ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(), iv.data()) == 1;
    if (ok) {
      t.key = key;
      t.keyed = true;
    }
  }
  // A failing cipher call means a broken library; never continue with a
  // half-transformed buffer.
  if (!ok) std::abort();
  return ctx;
}

}  // namespace

const aes_ctr_wide::RoundKeys& aes_ctr_wide::thread_round_keys(const Key32& key) {
  ThreadCipher& t = t_cipher;
  if (!t.wide_keyed || !ct_equal(t.wide_key.span(), key.span())) {
    aes_ctr_wide::expand_key(key, t.wide);
    t.wide_key = key;
    t.wide_keyed = true;
  }
  return t.wide;
}

HmacSha256 hkdf_sha256_extract(std::span<const uint8_t> input_key_material) {
  // The salt is public and always the same: its keyed state is set up once
  // and copied, so an extract hashes only the input material.
  static const HmacSha256 zero_salt_state = [] {
    const uint8_t zero_salt[32] = {};
    return HmacSha256(zero_salt);
  }();
  Tag32 prk = zero_salt_state.update_finalize(input_key_material);
  HmacSha256 keyed(prk);
  secure_zero(prk.data(), prk.size());
  return keyed;
}

namespace {

// The one 32-byte output block for `label` from an extracted key, which
// stays as it was: keys of one input material expand the same extract.
Key32 hkdf_expand_block(const HmacSha256& extracted, std::string_view label) {
  HmacSha256 prk = extracted;
  prk.update(label_bytes(label));
  const uint8_t counter = 0x01;
  prk.update(&counter, 1);
  Tag32 okm = prk.finalize();
  return to_key(okm);
}

}  // namespace

Key32 hkdf_derive(std::span<const uint8_t> input_key_material, std::string_view label) {
  return hkdf_expand_block(hkdf_sha256_extract(input_key_material), label);
}

DatabaseKeys derive_database_keys(const Key32& root_key) {
  DatabaseKeys keys;
  keys.data_key = hkdf_derive(root_key.span(), labels::kDataKey);
  keys.mac_key = hkdf_derive(root_key.span(), labels::kMacKey);
  keys.audit_key = hkdf_derive(root_key.span(), labels::kAuditKey);
  return keys;
}

Key32 derive_keyfile_data_mac_key(const Key32& mac_key) {
  return hkdf_derive(mac_key.span(), labels::kKeyFileDataMacKey);
}
Key32 derive_legacy_keyfile_mac_key(const Key32& kek) {
  return hkdf_derive(kek.span(), labels::kLegacyKeyFileMacKey);
}
Key32 derive_backup_mac_key(const Key32& backup_kek) {
  return hkdf_derive(backup_kek.span(), labels::kBackupMacKey);
}
RegionStoreKeys derive_region_store_keys(const Key32& root_key) {
  return {hkdf_derive(root_key.span(), labels::kRegionWrapKey),
          hkdf_derive(root_key.span(), labels::kRegionStoreMacKey)};
}
// Derived for every atom a sealed region opens: the key is extracted once
// for both.
DataMacKeys derive_region_content_keys(const Key32& region_content_key) {
  const HmacSha256 extracted = hkdf_sha256_extract(region_content_key.span());
  return {hkdf_expand_block(extracted, labels::kRegionContentEncKey),
          hkdf_expand_block(extracted, labels::kRegionContentMacKey)};
}
Key32 derive_atom_wrap_key(const Key32& key) { return hkdf_derive(key.span(), labels::kAtomWrapKey); }
Key32 derive_identity_mac(const Key32& key) { return hkdf_derive(key.span(), labels::kIdentityMacKey); }

Tag32 hmac_sha256(const Key32& key, std::span<const uint8_t, 140> record) {
  return hmac_sha256_raw(key.span(), record);
}
Tag32 compute_key_backup_mac(const Key32& key, std::span<const uint8_t, 124> record) {
  return hmac_sha256_raw(key.span(), record.first<92>());
}
Tag32 hmac_sha256_key_over_32(const Key32& key, const Key32& message) {
  return hmac_sha256_raw(key.span(), message.span());
}
Tag32 compute_store_mac(const Key32& key, std::span<const uint8_t> message) {
  return hmac_sha256_raw(key.span(), message);
}
bool verify_store_mac(const Key32& key, std::span<const uint8_t> message,
                      std::span<const uint8_t, 32> stored) {
  Tag32 tag = compute_store_mac(key, message);
  return tags_equal_ct(tag, stored);
}
PageMacState hmac_sha256_begin_with_u32(const Key32& key, uint32_t value) {
  HmacSha256 state(key.span());
  uint8_t le[4];
  store_u32(le, value);
  state.update(le, 4);
  return state;
}

bool tags_equal_ct(std::span<const uint8_t, 32> a, std::span<const uint8_t, 32> b) {
  return ct_equal(a, b);
}

namespace {

// The AES key wrap of a 32-byte key (the standard's default IV, six rounds
// over four 64-bit halves), computed over AES-256 in ECB. OpenSSL's wrap
// cipher runs its own table-based block function on this machine; the ECB
// cipher takes the processor's AES instructions, and the wrap is then about
// a third of the time. The bytes are the standard's either way.
constexpr int kWrapBlocks = 4;
constexpr uint8_t kWrapIv = 0xA6;

// One block-cipher context per thread and direction: unwrapping many keys
// under one key-encryption key (every atom of a region) sets up neither a
// context nor a key schedule per key.
thread_local KeyedContext t_block_cipher[2];  // decrypt, encrypt
std::atomic<uint64_t> g_block_key_setups{0};

class EcbBlock {
 public:
  EcbBlock(const Key32& kek, bool encrypt) {
    KeyedContext& t = t_block_cipher[encrypt ? 1 : 0];
    c_ = t.context();
    if (!t.keyed_for(kek)) {
      t.keyed = false;
      const bool ok = (encrypt ? EVP_EncryptInit_ex(c_, EVP_aes_256_ecb(), nullptr, kek.data(), nullptr)
                               : EVP_DecryptInit_ex(c_, EVP_aes_256_ecb(), nullptr, kek.data(), nullptr)) == 1 &&
                      EVP_CIPHER_CTX_set_padding(c_, 0) == 1;
      // A block cipher over a valid key cannot fail in a working library.
      if (!ok) std::abort();
      t.key = kek;
      t.keyed = true;
      g_block_key_setups.fetch_add(1, std::memory_order_relaxed);
    }
  }
  EcbBlock(const EcbBlock&) = delete;
  EcbBlock& operator=(const EcbBlock&) = delete;

  // One block in place; ECB carries no state from block to block.
  void run(uint8_t block[16]) { run_many(block, 1); }
  // `count` independent blocks in place, in one call the cipher pipelines.
  void run_many(uint8_t* blocks, size_t count) {
    int n = 0;
    const int len = static_cast<int>(16 * count);
    if (EVP_CipherUpdate(c_, blocks, &n, blocks, len) != 1 || n != len) std::abort();
  }

 private:
  EVP_CIPHER_CTX* c_;
};

void xor_step(uint8_t a[8], uint64_t t) {
  for (int k = 0; k < 8; ++k) a[7 - k] ^= static_cast<uint8_t>(t >> (8 * k));
}

}  // namespace

uint64_t key_wrap_key_setups() { return g_block_key_setups.load(std::memory_order_relaxed); }

WrappedKey wrap_key32(const Key32& kek, const Key32& key) {
  WrappedKey out{};
  uint8_t* a = out.data();
  uint8_t* r = out.data() + 8;
  std::memset(a, kWrapIv, 8);
  std::memcpy(r, key.data(), 32);
  EcbBlock aes(kek, true);
  uint8_t block[16];
  for (int j = 0; j < 6; ++j) {
    for (int i = 0; i < kWrapBlocks; ++i) {
      std::memcpy(block, a, 8);
      std::memcpy(block + 8, r + 8 * i, 8);
      aes.run(block);
      std::memcpy(a, block, 8);
      xor_step(a, static_cast<uint64_t>(kWrapBlocks * j + i + 1));
      std::memcpy(r + 8 * i, block + 8, 8);
    }
  }
  secure_zero(block, sizeof block);
  return out;
}

void wrap_keys32_each(const Key32& kek, std::span<const Key32> keys, std::span<WrappedKey> out) {
  // The wraps are independent: each of the 24 steps ciphers the step's
  // block of every key at once.
  const size_t n = std::min(keys.size(), out.size());
  if (n == 0) return;
  for (size_t k = 0; k < n; ++k) {
    std::memset(out[k].data(), kWrapIv, 8);
    std::memcpy(out[k].data() + 8, keys[k].data(), 32);
  }
  EcbBlock aes(kek, true);
  std::vector<uint8_t> blocks(16 * n);
  for (int j = 0; j < 6; ++j) {
    for (int i = 0; i < kWrapBlocks; ++i) {
      for (size_t k = 0; k < n; ++k) {
        std::memcpy(&blocks[16 * k], out[k].data(), 8);
        std::memcpy(&blocks[16 * k + 8], out[k].data() + 8 + 8 * i, 8);
      }
      aes.run_many(blocks.data(), n);
      for (size_t k = 0; k < n; ++k) {
        uint8_t* a = out[k].data();
        std::memcpy(a, &blocks[16 * k], 8);
        xor_step(a, static_cast<uint64_t>(kWrapBlocks * j + i + 1));
        std::memcpy(a + 8 + 8 * i, &blocks[16 * k + 8], 8);
      }
    }
  }
  secure_zero(blocks.data(), blocks.size());
}

void unwrap_keys32_each(const Key32& kek, std::span<const WrappedKey> wrapped,
                        std::span<Result<Key32, StorageError>> out) {
  // The unwraps are independent: each of the 24 steps, taken backwards,
  // deciphers the step's block of every key at once. Key k's working value
  // (its check half, then its four key halves) is at `work[40 * k]`.
  const size_t n = std::min(wrapped.size(), out.size());
  if (n == 0) return;
  std::vector<uint8_t> work(40 * n);
  for (size_t k = 0; k < n; ++k) std::memcpy(&work[40 * k], wrapped[k].data(), 40);
  EcbBlock aes(kek, false);
  std::vector<uint8_t> blocks(16 * n);
  for (int j = 5; j >= 0; --j) {
    for (int i = kWrapBlocks - 1; i >= 0; --i) {
      for (size_t k = 0; k < n; ++k) {
        uint8_t* a = &work[40 * k];
        xor_step(a, static_cast<uint64_t>(kWrapBlocks * j + i + 1));
        std::memcpy(&blocks[16 * k], a, 8);
        std::memcpy(&blocks[16 * k + 8], a + 8 + 8 * i, 8);
      }
      aes.run_many(blocks.data(), n);
      for (size_t k = 0; k < n; ++k) {
        uint8_t* a = &work[40 * k];
        std::memcpy(a, &blocks[16 * k], 8);
        std::memcpy(a + 8 + 8 * i, &blocks[16 * k + 8], 8);
      }
    }
  }
  secure_zero(blocks.data(), blocks.size());
  for (size_t k = 0; k < n; ++k) {
    const uint8_t* a = &work[40 * k];
    uint8_t differs = 0;
    for (int b = 0; b < 8; ++b) differs |= static_cast<uint8_t>(a[b] ^ kWrapIv);
    if (differs != 0) {
      out[k] = fail(StorageError(StorageErrorKind::KeyUnwrapFailed));
    } else {
      out[k] = Key32(std::span<const uint8_t, 32>(a + 8, 32));
    }
  }
  secure_zero(work.data(), work.size());
}

Result<Key32, StorageError> unwrap_key32(const Key32& kek, const WrappedKey& wrapped) {
  uint8_t a[8];
  uint8_t plain[32];
  std::memcpy(a, wrapped.data(), 8);
  std::memcpy(plain, wrapped.data() + 8, 32);
  EcbBlock aes(kek, false);
  uint8_t block[16];
  for (int j = 5; j >= 0; --j) {
    for (int i = kWrapBlocks - 1; i >= 0; --i) {
      xor_step(a, static_cast<uint64_t>(kWrapBlocks * j + i + 1));
      std::memcpy(block, a, 8);
      std::memcpy(block + 8, plain + 8 * i, 8);
      aes.run(block);
      std::memcpy(a, block, 8);
      std::memcpy(plain + 8 * i, block + 8, 8);
    }
  }
  secure_zero(block, sizeof block);
  uint8_t differs = 0;
  for (uint8_t byte : a) differs |= static_cast<uint8_t>(byte ^ kWrapIv);
  if (differs != 0) {
    secure_zero(plain, sizeof plain);
    return fail(StorageError(StorageErrorKind::KeyUnwrapFailed));
  }
  Key32 key(std::span<const uint8_t, 32>(plain, 32));
  secure_zero(plain, sizeof plain);
  return key;
}

bool ctr_fits(const Iv16& iv, size_t len) {
  // The blocks used are iv .. iv + blocks - 1; they must not pass 2^128 - 1.
  uint64_t blocks = (static_cast<uint64_t>(len) + 15) / 16;
  if (blocks == 0) return true;
  uint64_t hi = load_be64(iv.data());
  uint64_t lo = load_be64(iv.data() + 8);
  if (hi != UINT64_MAX) return true;
  return lo <= UINT64_MAX - (blocks - 1);
}

bool aes256_ctr_apply(const Key32& key, const Iv16& iv, std::span<uint8_t> buffer) {
  return aes256_ctr_xor(key, iv, buffer, buffer);
}

bool aes256_ctr_xor(const Key32& key, const Iv16& iv, std::span<const uint8_t> in,
                    std::span<uint8_t> out) {
  if (in.size() != out.size() || !ctr_fits(iv, in.size())) return false;
  if (in.empty()) return true;
  // The wide mode steps only the counter's low half; a call whose low half
  // would run over its top (once in 2^55 random page IVs) takes the
  // library's, which carries into the high half.
  if (aes_ctr_wide::available() && aes_ctr_wide::low_counter_fits(iv, in.size())) {
    aes_ctr_wide::xor_keystream(aes_ctr_wide::thread_round_keys(key), iv, in.data(), out.data(), in.size());
    return true;
  }
  EVP_CIPHER_CTX* c = ctr_context(key, iv);
  int n = 0;
  bool ok = true;
  size_t done = 0;
  while (ok && done < in.size()) {
    int chunk = static_cast<int>(std::min<size_t>(in.size() - done, 1u << 30));
    ok = EVP_EncryptUpdate(c, out.data() + done, &n, in.data() + done, chunk) == 1;
    done += static_cast<size_t>(chunk);
  }
  // A failing cipher call means a broken library; never continue with a
  // half-transformed buffer.
  if (!ok) std::abort();
  return true;
}

void random_bytes(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) == 1) return;
  if (os_random_bytes(out.data(), out.size())) return;
  // Without a working random source no key or IV can be made safely.
  std::abort();
}

std::array<uint8_t, 16> random_salt16() {
  std::array<uint8_t, 16> salt;
  random_bytes(salt);
  return salt;
}

Key32 random_key32() {
  Key32 key;
  random_bytes(key.span());
  return key;
}

}  // namespace dz::storage
