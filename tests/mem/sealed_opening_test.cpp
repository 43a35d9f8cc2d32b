// Opening sealed atoms built byte for byte outside the sealing code: the
// smallest layouts, a plaintext one byte too long or too short, and a blob
// encrypted by an independent CTR construction whose 128-bit counter
// carries out of its low eight bytes.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "mem/sealed/sealed_atom.hpp"
#include "mem/sealed/sealed_blob.hpp"
#include "storage/crypto/hmac.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/crypto/payload_cipher.hpp"

namespace dz::mem {
namespace {

using storage::Key32;

// AES-256 in counter mode from single-block encryptions, the counter block
// incremented as one 128-bit big-endian number.
std::vector<uint8_t> ctr_oracle(const Key32& key, std::array<uint8_t, 16> counter, std::span<const uint8_t> data) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::vector<uint8_t> out(data.begin(), data.end());
  for (size_t at = 0; at < out.size(); at += 16) {
    uint8_t stream[16];
    int n = 0;
    EXPECT_EQ(EVP_EncryptUpdate(ctx, stream, &n, counter.data(), 16), 1);
    for (size_t i = 0; i < 16 && at + i < out.size(); ++i) out[at + i] ^= stream[i];
    for (int i = 15; i >= 0 && ++counter[i] == 0; --i) {
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// IV | ciphertext | HMAC-SHA256(atom id LE, IV, ciphertext).
std::vector<uint8_t> oracle_blob(const Key32& atom_key, int64_t atom_id, std::array<uint8_t, 16> iv,
                                 std::span<const uint8_t> plaintext) {
  const storage::DataMacKeys keys = storage::derive_region_content_keys(atom_key);
  std::vector<uint8_t> blob(iv.begin(), iv.end());
  const std::vector<uint8_t> ct = ctr_oracle(keys.enc_key, iv, plaintext);
  blob.insert(blob.end(), ct.begin(), ct.end());
  std::vector<uint8_t> mac_input(8);
  for (int i = 0; i < 8; ++i) mac_input[i] = static_cast<uint8_t>(static_cast<uint64_t>(atom_id) >> (8 * i));
  mac_input.insert(mac_input.end(), blob.begin(), blob.end());
  const storage::Tag32 tag = storage::hmac_sha256_raw(std::span<const uint8_t>(keys.mac_key.data(), keys.mac_key.size()), mac_input);
  blob.insert(blob.end(), tag.begin(), tag.end());
  return blob;
}

TEST(SealedOpening, CounterCarriesAcrossTheWholeBlock) {
  const Key32 wrap = storage::random_key32();
  const Key32 atom_key = storage::random_key32();
  const storage::WrappedKey wrapped = storage::wrap_key32(wrap, atom_key);
  const std::vector<float> embedding = {1.0f, -2.5f, 0.125f, 3.0f, 7.0f, -1.0f, 0.0f, 9.5f};
  const std::string text = "a text long enough to span several sixteen-byte counter blocks";
  const std::vector<uint8_t> plain = build_sealed_blob(embedding, text, "{\"k\":[1,2,3]}");
  for (uint8_t high : {uint8_t{0x00}, uint8_t{0x7f}, uint8_t{0xfe}}) {
    std::array<uint8_t, 16> iv{};
    for (int i = 0; i < 8; ++i) iv[i] = high;
    for (int i = 8; i < 16; ++i) iv[i] = 0xff;  // the second block carries into byte 7
    iv[15] = 0xfe;
    SCOPED_TRACE(static_cast<int>(high));
    const std::vector<uint8_t> blob = oracle_blob(atom_key, 77, iv, plain);
    auto opened = open_sealed_atom_with_embedding(wrap, wrapped, 77, blob);
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(opened->text, text);
    EXPECT_EQ(opened->embedding, embedding);
    // And the sealing side encrypts the same way: re-encrypting its own
    // output under the oracle gives the plaintext back.
    auto own = storage::encrypt_payload(storage::derive_region_content_keys(atom_key), 77, plain);
    std::array<uint8_t, 16> own_iv;
    std::memcpy(own_iv.data(), own.data(), 16);
    const std::vector<uint8_t> back = ctr_oracle(storage::derive_region_content_keys(atom_key).enc_key, own_iv,
                                                 std::span(own).subspan(16, plain.size()));
    EXPECT_EQ(back, plain);
  }
}

TEST(SealedOpening, PlaintextLengthsAtTheEdges) {
  const Key32 wrap = storage::random_key32();
  const Key32 atom_key = storage::random_key32();
  const storage::WrappedKey wrapped = storage::wrap_key32(wrap, atom_key);
  const std::vector<uint8_t> smallest = build_sealed_blob({}, "", "null");
  ASSERT_EQ(smallest.size(), 14u);
  const std::vector<float> embedding = {0.5f, 0.25f};
  const std::vector<uint8_t> plain = build_sealed_blob(embedding, "text", "{\"a\":true}");
  std::vector<uint8_t> longer = plain;
  longer.push_back(' ');
  const std::vector<uint8_t> shorter(plain.begin(), plain.end() - 1);
  struct Case {
    const char* name;
    std::vector<uint8_t> plain;
    std::string outcome;
  };
  const Case cases[] = {
      {"smallest", smallest, "ok"},
      {"as built", plain, "ok"},
      {"one byte more", longer, "sealed atom blob has trailing bytes"},
      {"one byte less", shorter, "sealed atom blob is truncated"},
      {"empty payload", build_sealed_blob({}, "", ""), "sealed payload is invalid JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<uint8_t, 16> iv{};
    iv[3] = 9;
    const std::vector<uint8_t> blob = oracle_blob(atom_key, 5, iv, c.plain);
    EXPECT_EQ(blob.size(), c.plain.size() + 48);
    auto opened = open_sealed_atom(wrap, wrapped, 5, blob);
    const std::string got = opened ? "ok" : opened.error().display();
    EXPECT_TRUE(got.starts_with(c.outcome)) << got;
    // The embedding reader parses the same layout.
    auto only = sealed_embedding_from_blob(wrap, wrapped, 5, blob);
    EXPECT_EQ(only.has_value(), c.outcome == "ok" || c.name == std::string("empty payload")) << c.name;
  }
}

}  // namespace
}  // namespace dz::mem
