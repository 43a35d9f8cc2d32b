// The low-level SHA-256 block function is deprecated in OpenSSL 3 but still
// shipped and accelerated; it runs one block on a chaining value, without
// the buffering and padding of a full hash.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "storage/crypto/content_keys_many.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "base/le.hpp"
#include "base/secure.hpp"
#include "storage/crypto/labels.hpp"

namespace dz::storage {
namespace {

// A content key is HKDF-SHA256 with a zero salt: the HMAC under the zero
// salt of the atom key (the extract), then the HMAC under that of the
// label and a one byte (the expand). Every message involved fits one
// block after its key's pad block, so a derivation is eight block steps:
// the extract's inner and outer hash (the zero salt's pad blocks are the
// same for every atom and are hashed once), the extracted key's two pad
// blocks, and each label's inner and outer hash, each a call of the
// library's block function: of a one-by-one derivation's time a quarter
// goes to the hash's buffering, padding and state copies around them.
constexpr size_t kBlock = 64;
constexpr size_t kWords = 8;
constexpr size_t kLabelCount = 2;

constexpr std::array<uint32_t, kWords> kInitial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Chaining values, eight words each, that absorb their blocks together.
class Chains {
 public:
  Chains(size_t count, const std::array<uint32_t, kWords>& start) : words_(kWords * count) {
    for (size_t i = 0; i < count; ++i) std::copy(start.begin(), start.end(), at(i));
  }
  Chains(const Chains&) = delete;
  Chains& operator=(const Chains&) = delete;
  ~Chains() { secure_zero(words_.data(), words_.size() * sizeof(uint32_t)); }

  uint32_t* at(size_t i) { return words_.data() + kWords * i; }
  const uint32_t* at(size_t i) const { return words_.data() + kWords * i; }
  // Chain i absorbs the block at `blocks + 64 * i`.
  void absorb(const uint8_t* blocks) {
    SHA256_CTX ctx;
    for (size_t i = 0; i < words_.size() / kWords; ++i) {
      std::memcpy(ctx.h, at(i), sizeof ctx.h);
      SHA256_Transform(&ctx, blocks + kBlock * i);
      std::memcpy(at(i), ctx.h, sizeof ctx.h);
    }
    secure_zero(&ctx, sizeof ctx);
  }
  // Chain i's value as digest bytes.
  void digest(size_t i, uint8_t* out) const {
    for (size_t w = 0; w < kWords; ++w) store_be32(out + 4 * w, at(i)[w]);
  }

 private:
  std::vector<uint32_t> words_;
};

// The pad block of a 32-byte key.
void key_pad_block(const uint8_t* key, uint8_t pad, uint8_t* block) {
  std::memset(block, pad, kBlock);
  for (size_t b = 0; b < 32; ++b) block[b] ^= key[b];
}

// Fills the rest of a block after a message of `length` bytes that follows
// one pad block: the end marker, zeros and the hashed length in bits.
void finish_block(uint8_t* block, size_t length) {
  block[length] = 0x80;
  std::memset(block + length + 1, 0, kBlock - 8 - length - 1);
  store_be64(block + kBlock - 8, (kBlock + length) * 8);
}

// The block an HMAC's outer hash absorbs: inner chain i's digest.
void digest_block(const Chains& inner, size_t i, uint8_t* block) {
  inner.digest(i, block);
  finish_block(block, 32);
}

// The chaining value after the zero salt's pad block.
std::array<uint32_t, kWords> salt_chain(uint8_t pad) {
  const uint8_t zero_salt[32] = {};
  uint8_t block[kBlock];
  key_pad_block(zero_salt, pad, block);
  Chains c(1, kInitial);
  c.absorb(block);
  std::array<uint32_t, kWords> out;
  std::copy(c.at(0), c.at(0) + kWords, out.begin());
  return out;
}

std::span<const uint8_t> label_bytes(std::string_view label) {
  return {reinterpret_cast<const uint8_t*>(label.data()), label.size()};
}

}  // namespace

void derive_region_content_keys_each(std::span<const Key32> keys, std::span<DataMacKeys> out) {
  const size_t n = std::min(keys.size(), out.size());
  if (n == 0) return;
  static const std::array<uint32_t, kWords> salt_inner = salt_chain(0x36);
  static const std::array<uint32_t, kWords> salt_outer = salt_chain(0x5c);
  const std::string_view label_texts[kLabelCount] = {labels::kRegionContentEncKey, labels::kRegionContentMacKey};
  static_assert(labels::kRegionContentEncKey.size() + 1 + 1 + 8 <= kBlock);
  static_assert(labels::kRegionContentMacKey.size() + 1 + 1 + 8 <= kBlock);

  // The blocks of a step, one per chain.
  std::vector<uint8_t> blocks(kBlock * kLabelCount * n);
  auto block = [&](size_t i) { return blocks.data() + kBlock * i; };

  // The extract.
  Chains extract_inner(n, salt_inner), extract_outer(n, salt_outer);
  for (size_t i = 0; i < n; ++i) {
    std::memcpy(block(i), keys[i].data(), 32);
    finish_block(block(i), 32);
  }
  extract_inner.absorb(blocks.data());
  for (size_t i = 0; i < n; ++i) digest_block(extract_inner, i, block(i));
  extract_outer.absorb(blocks.data());

  // The extracted key's pad blocks: inner pads first, then outer.
  Chains key_pads(2 * n, kInitial);
  for (size_t i = 0; i < n; ++i) {
    uint8_t prk[32];
    extract_outer.digest(i, prk);
    key_pad_block(prk, 0x36, block(i));
    key_pad_block(prk, 0x5c, block(n + i));
    secure_zero(prk, sizeof prk);
  }
  key_pads.absorb(blocks.data());

  // The expand of each label, label after label.
  Chains label_inner(kLabelCount * n, kInitial), label_outer(kLabelCount * n, kInitial);
  for (size_t l = 0; l < kLabelCount; ++l) {
    const std::span<const uint8_t> label = label_bytes(label_texts[l]);
    for (size_t i = 0; i < n; ++i) {
      std::copy(key_pads.at(i), key_pads.at(i) + kWords, label_inner.at(l * n + i));
      std::copy(key_pads.at(n + i), key_pads.at(n + i) + kWords, label_outer.at(l * n + i));
      uint8_t* b = block(l * n + i);
      std::memcpy(b, label.data(), label.size());
      b[label.size()] = 0x01;
      finish_block(b, label.size() + 1);
    }
  }
  label_inner.absorb(blocks.data());
  for (size_t j = 0; j < kLabelCount * n; ++j) digest_block(label_inner, j, block(j));
  label_outer.absorb(blocks.data());
  for (size_t i = 0; i < n; ++i) {
    label_outer.digest(i, out[i].enc_key.data());
    label_outer.digest(n + i, out[i].mac_key.data());
  }
  secure_zero(blocks.data(), blocks.size());
}

}  // namespace dz::storage
