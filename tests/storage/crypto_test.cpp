#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hex.hpp"
#include "storage/crypto/content_keys_many.hpp"
#include "storage/crypto/frame_fingerprint.hpp"
#include "storage/crypto/frame_open_wide.hpp"
#include "storage/crypto/ghash_wide.hpp"
#include "storage/crypto/kdf.hpp"
#include "storage/crypto/key_wrap_many.hpp"
#include "storage/crypto/key_wrap_setups.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/crypto/labels.hpp"
#include "storage/crypto/payload_cipher.hpp"

namespace dz::storage {
namespace {

using testing::as_bytes;
using testing::to_hex;
using testing::unhex;

Key32 key_from_hex(std::string_view hex) {
  auto b = unhex(hex);
  return Key32(std::span<const uint8_t, 32>(b.data(), 32));
}

Key32 counting_key(uint8_t start) {
  Key32 k;
  for (int i = 0; i < 32; ++i) k.data()[i] = static_cast<uint8_t>(start + i);
  return k;
}

TEST(KeyHierarchyTest, LabelsArePinned) {
  // These bytes are part of every file format; a change breaks existing files.
  const std::vector<std::pair<std::string_view, std::string_view>> pinned = {
      {labels::kDataKey, "dz:data-key:v1"},
      {labels::kMacKey, "dz:page-mac-key:v1"},
      {labels::kAuditKey, "dz:audit-log-keys:v1"},
      {labels::kKeyFileDataMacKey, "dz:key-file-data-mac-key:v1"},
      {labels::kLegacyKeyFileMacKey, "dz:key-file-mac-key"},
      {labels::kBackupMacKey, "dz:backup-mac-keys"},
      {labels::kRegionWrapKey, "dz:region-wrap-keys:v1"},
      {labels::kRegionStoreMacKey, "dz:region-store-mac-keys:v1"},
      {labels::kRegionContentEncKey, "dz:content-encr:v1"},
      {labels::kRegionContentMacKey, "dz:content-auth:v1"},
      {labels::kAtomWrapKey, "dz:atom-wrap-keys:v1"},
      {labels::kIdentityMacKey, "dz:identity-mac-keys:v1"},
      {labels::kCommitSlotMac, "dz:commit-record:v1"},
  };
  const size_t lengths[] = {14, 18, 20, 27, 19, 18, 22, 27, 18, 18, 20, 23, 19};
  std::set<std::string_view> distinct;
  for (size_t i = 0; i < pinned.size(); ++i) {
    EXPECT_EQ(pinned[i].first, pinned[i].second);
    EXPECT_EQ(pinned[i].first.size(), lengths[i]) << pinned[i].second;
    distinct.insert(pinned[i].first);
  }
  EXPECT_EQ(distinct.size(), pinned.size());
}

TEST(KeyHierarchyTest, HkdfMatchesRfc5869WithoutSalt) {
  std::vector<uint8_t> ikm(22, 0x0b);
  Key32 okm = hkdf_derive(ikm, "");
  EXPECT_EQ(to_hex(okm.span()), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
}

TEST(KeyHierarchyTest, DerivedKeysAreStableAndDistinct) {
  Key32 root = counting_key(7);
  DatabaseKeys a = derive_database_keys(root);
  DatabaseKeys b = derive_database_keys(root);
  EXPECT_EQ(to_hex(a.data_key.span()), to_hex(b.data_key.span()));
  EXPECT_EQ(to_hex(a.audit_key.span()), to_hex(b.audit_key.span()));
  std::set<std::string> all = {to_hex(a.data_key.span()), to_hex(a.mac_key.span()),
                               to_hex(a.audit_key.span())};
  RegionStoreKeys region = derive_region_store_keys(root);
  all.insert(to_hex(region.wrap_key.span()));
  all.insert(to_hex(region.mac_key.span()));
  DataMacKeys content = derive_region_content_keys(root);
  all.insert(to_hex(content.enc_key.span()));
  all.insert(to_hex(content.mac_key.span()));
  all.insert(to_hex(derive_atom_wrap_key(root).span()));
  all.insert(to_hex(derive_identity_mac(root).span()));
  all.insert(to_hex(derive_keyfile_data_mac_key(root).span()));
  all.insert(to_hex(derive_legacy_keyfile_mac_key(root).span()));
  all.insert(to_hex(derive_backup_mac_key(root).span()));
  EXPECT_EQ(all.size(), 12u);
  // The data key is the HKDF of the root under its label.
  EXPECT_EQ(to_hex(a.data_key.span()), to_hex(hkdf_derive(root.span(), labels::kDataKey).span()));
  // The content keys share one extract and are the keys derived apart.
  EXPECT_EQ(to_hex(content.enc_key.span()), to_hex(hkdf_derive(root.span(), labels::kRegionContentEncKey).span()));
  EXPECT_EQ(to_hex(content.mac_key.span()), to_hex(hkdf_derive(root.span(), labels::kRegionContentMacKey).span()));
}

TEST(MacTest, HmacMatchesRfc4231AndPageStateMatchesOneShot) {
  // RFC 4231 test case 2.
  auto tag = hmac_sha256_raw(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"));
  EXPECT_EQ(to_hex(tag), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key longer than a block is hashed first (RFC 4231 test case 6).
  std::vector<uint8_t> long_key(131, 0xaa);
  EXPECT_EQ(to_hex(hmac_sha256_raw(long_key,
                                   as_bytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");

  Key32 mac_key = counting_key(1);
  PageMacState state = hmac_sha256_begin_with_u32(mac_key, 1);
  std::vector<uint8_t> message(5000);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i * 31);
  std::vector<uint8_t> prefixed = {1, 0, 0, 0};
  prefixed.insert(prefixed.end(), message.begin(), message.end());
  EXPECT_EQ(to_hex(state.update_finalize(message)), to_hex(hmac_sha256_raw(mac_key.span(), prefixed)));
  // Cloned, never consumed: a second use gives the same tag.
  EXPECT_EQ(to_hex(state.update_finalize(message)), to_hex(hmac_sha256_raw(mac_key.span(), prefixed)));

  Tag32 a = tag, b = tag;
  EXPECT_TRUE(tags_equal_ct(a, b));
  b[31] ^= 1;
  EXPECT_FALSE(tags_equal_ct(a, b));
  EXPECT_TRUE(verify_store_mac(mac_key, message.size() > 60 ? std::span<const uint8_t>(message).first(60) : message,
                               compute_store_mac(mac_key, std::span<const uint8_t>(message).first(60))));
}

TEST(KeyWrapTest, MatchesRfc3394AndRefusesAnyChange) {
  Key32 kek = key_from_hex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
  Key32 key = key_from_hex("00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F");
  WrappedKey wrapped = wrap_key32(kek, key);
  EXPECT_EQ(to_hex(wrapped),
            "28c9f404c4b810f4cbccb35cfb87f8263f5786e2d80ed326cbc7f0e71a99f43bfb988b9b7a02dd21");
  auto back = unwrap_key32(kek, wrapped);
  ASSERT_TRUE(back);
  EXPECT_EQ(to_hex(back->span()), to_hex(key.span()));
  for (size_t i = 0; i < wrapped.size(); ++i) {
    WrappedKey bad = wrapped;
    bad[i] ^= 0x40;
    auto r = unwrap_key32(kek, bad);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().display(), "key unwrap failed (AES-KW integrity check)");
  }
  EXPECT_FALSE(unwrap_key32(counting_key(9), wrapped));
}

// OpenSSL's own key-wrap cipher, the oracle for ours.
std::vector<uint8_t> openssl_wrap(const Key32& kek, std::span<const uint8_t> in, bool encrypt) {
  std::vector<uint8_t> out(in.size() + 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX_set_flags(c, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  int n = 0, m = 0;
  const bool ok = EVP_CipherInit_ex(c, EVP_aes_256_wrap(), nullptr, kek.data(), nullptr, encrypt ? 1 : 0) == 1 &&
                  EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
                  EVP_CipherFinal_ex(c, out.data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(c);
  out.resize(ok ? static_cast<size_t>(n + m) : 0);
  return out;
}

TEST(KeyWrapTest, EqualsOpenSslsWrapCipherOnRandomKeys) {
  std::mt19937_64 rng(20261216);
  auto random_key = [&] {
    std::array<uint8_t, 32> bytes;
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    return Key32(std::span<const uint8_t, 32>(bytes));
  };
  for (int round = 0; round < 300; ++round) {
    const Key32 kek = random_key();
    const Key32 key = random_key();
    const WrappedKey wrapped = wrap_key32(kek, key);
    EXPECT_EQ(to_hex(wrapped), to_hex(openssl_wrap(kek, key.span(), true))) << round;
    auto back = unwrap_key32(kek, wrapped);
    ASSERT_TRUE(back) << round;
    EXPECT_EQ(to_hex(back->span()), to_hex(key.span())) << round;
    // Random bytes: ours refuses exactly what OpenSSL refuses.
    WrappedKey noise;
    for (uint8_t& b : noise) b = static_cast<uint8_t>(rng());
    EXPECT_EQ(unwrap_key32(kek, noise).has_value(), !openssl_wrap(kek, noise, false).empty()) << round;
  }
}

TEST(KeyWrapTest, KeysWrappedTogetherEqualOpenSslsWrapOfEach) {
  std::mt19937_64 rng(20261217);
  auto random_key = [&] {
    std::array<uint8_t, 32> bytes;
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    return Key32(std::span<const uint8_t, 32>(bytes));
  };
  for (size_t n : {0, 1, 2, 16, 17}) {
    const Key32 kek = random_key();
    std::vector<Key32> keys;
    for (size_t i = 0; i < n; ++i) keys.push_back(random_key());
    std::vector<WrappedKey> wrapped(n);
    wrap_keys32_each(kek, keys, wrapped);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(to_hex(wrapped[i]), to_hex(openssl_wrap(kek, keys[i].span(), true))) << n << " " << i;
      EXPECT_EQ(wrapped[i], wrap_key32(kek, keys[i])) << n << " " << i;
    }
  }
}

// Unwrapping a batch answers for every key what unwrapping it alone
// answers: the key, or the same refusal for a wrapped key with a changed
// byte (anywhere in the batch, the middle of it included) or one wrapped
// under another key-encryption key; the keys around a refused one still
// unwrap.
TEST(KeyWrapTest, KeysUnwrappedTogetherEqualUnwrapOfEach) {
  std::mt19937_64 rng(20261218);
  auto random_key = [&] {
    std::array<uint8_t, 32> bytes;
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    return Key32(std::span<const uint8_t, 32>(bytes));
  };
  for (size_t n : {0, 1, 2, 15, 16, 17, 40}) {
    for (int trial = 0; trial < 6; ++trial) {
      const Key32 kek = random_key();
      const Key32 other = random_key();
      std::vector<WrappedKey> wrapped;
      for (size_t i = 0; i < n; ++i) wrapped.push_back(wrap_key32(kek, random_key()));
      // A fault in the middle of the batch, then up to `trial` more anywhere.
      const size_t faults = n == 0 ? 0 : 1 + trial;
      for (size_t f = 0; f < faults; ++f) {
        const size_t row = f == 0 ? n / 2 : rng() % n;
        if (rng() % 3 == 0) {
          wrapped[row] = wrap_key32(other, random_key());
        } else {
          wrapped[row][rng() % wrapped[row].size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        }
      }
      std::vector<Result<Key32, StorageError>> together(n);
      unwrap_keys32_each(kek, wrapped, together);
      size_t refused = 0;
      for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(std::to_string(n) + " " + std::to_string(trial) + " " + std::to_string(i));
        auto alone = unwrap_key32(kek, wrapped[i]);
        ASSERT_EQ(together[i].has_value(), alone.has_value());
        if (alone) {
          EXPECT_EQ(to_hex(together[i]->span()), to_hex(alone->span()));
        } else {
          EXPECT_EQ(together[i].error().display(), alone.error().display());
          EXPECT_EQ(together[i].error().kind(), StorageErrorKind::KeyUnwrapFailed);
          ++refused;
        }
      }
      if (n != 0) {
        EXPECT_GE(refused, 1u);
      }
    }
  }
}

// The content keys of a batch of atom keys, derived step by step across
// the batch, are those each key derives alone.
TEST(KeyHierarchyTest, ContentKeysDerivedTogetherEqualEach) {
  std::mt19937_64 rng(20261219);
  for (size_t n : {0, 1, 2, 7, 16, 33}) {
    std::vector<Key32> keys;
    for (size_t i = 0; i < n; ++i) {
      std::array<uint8_t, 32> bytes;
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
      keys.emplace_back(std::span<const uint8_t, 32>(bytes));
    }
    std::vector<DataMacKeys> together(n);
    derive_region_content_keys_each(keys, together);
    for (size_t i = 0; i < n; ++i) {
      const DataMacKeys alone = derive_region_content_keys(keys[i]);
      EXPECT_EQ(to_hex(together[i].enc_key.span()), to_hex(alone.enc_key.span())) << n << " " << i;
      EXPECT_EQ(to_hex(together[i].mac_key.span()), to_hex(alone.mac_key.span())) << n << " " << i;
    }
  }
}

// A thread keeps its keyed block cipher while the key-encryption key stays
// the same: many unwraps under one key set it up once, and switching keys
// (as interleaved regions do) still unwraps each key under its own.
TEST(KeyWrapTest, UnwrapsUnderOneKeySetUpItsScheduleOnce) {
  const Key32 kek_a = counting_key(3), kek_b = counting_key(4);
  std::vector<WrappedKey> under_a, under_b;
  for (uint8_t i = 0; i < 50; ++i) {
    under_a.push_back(wrap_key32(kek_a, counting_key(i)));
    under_b.push_back(wrap_key32(kek_b, counting_key(i)));
  }
  ASSERT_TRUE(unwrap_key32(kek_a, under_a[0]));
  const uint64_t before = key_wrap_key_setups();
  for (uint8_t i = 0; i < 50; ++i) {
    auto back = unwrap_key32(kek_a, under_a[i]);
    ASSERT_TRUE(back) << int(i);
    EXPECT_EQ(to_hex(back->span()), to_hex(counting_key(i).span()));
  }
  EXPECT_EQ(key_wrap_key_setups() - before, 0u);
  for (uint8_t i = 0; i < 50; ++i) {
    const bool b = i % 2 == 1;
    auto back = unwrap_key32(b ? kek_b : kek_a, b ? under_b[i] : under_a[i]);
    ASSERT_TRUE(back) << int(i);
    EXPECT_EQ(to_hex(back->span()), to_hex(counting_key(i).span()));
    EXPECT_FALSE(unwrap_key32(b ? kek_a : kek_b, b ? under_b[i] : under_a[i])) << int(i);
  }
}

TEST(CounterModeTest, MatchesSp800_38aAndRefusesAWrappingCounter) {
  Key32 key = key_from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  auto ivb = unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  Iv16 iv;
  std::copy(ivb.begin(), ivb.end(), iv.begin());
  auto buf = unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c8");
  ASSERT_TRUE(aes256_ctr_apply(key, iv, buf));
  EXPECT_EQ(to_hex(buf).substr(0, 64), "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5");
  ASSERT_TRUE(aes256_ctr_apply(key, iv, buf));
  EXPECT_EQ(to_hex(buf), "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c8");

  // The carry runs through all 128 bits: a counter low half of all ones.
  Iv16 carry{};
  std::fill(carry.begin() + 8, carry.end(), 0xFF);
  EXPECT_TRUE(ctr_fits(carry, 1 << 20));

  Iv16 top;
  top.fill(0xFF);
  std::vector<uint8_t> one_block(16, 0), two_blocks(17, 0);
  EXPECT_TRUE(aes256_ctr_apply(key, top, one_block));
  EXPECT_FALSE(aes256_ctr_apply(key, top, two_blocks));
  EXPECT_EQ(two_blocks, std::vector<uint8_t>(17, 0));
  top[15] = 0xFE;
  EXPECT_TRUE(ctr_fits(top, 32));
  EXPECT_FALSE(ctr_fits(top, 33));
}

// The thread's cipher context stays keyed between calls; switching keys,
// odd lengths (a partial last block) and other threads must give exactly
// the keystream of a freshly keyed context.
std::vector<uint8_t> fresh_ctr(const Key32& key, const Iv16& iv, std::vector<uint8_t> data) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(c, EVP_aes_256_ctr(), nullptr, key.data(), iv.data()), 1);
  if (!data.empty()) EXPECT_EQ(EVP_EncryptUpdate(c, data.data(), &n, data.data(), static_cast<int>(data.size())), 1);
  EVP_CIPHER_CTX_free(c);
  return data;
}

TEST(CounterModeTest, ReusedContextMatchesAFreshOneAcrossKeysLengthsAndThreads) {
  const Key32 keys[] = {counting_key(1), counting_key(2), counting_key(3)};
  auto run = [&](uint64_t seed) {
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 300; ++i) {
      const Key32& key = keys[rng() % 3 == 0 ? rng() % 3 : 0];
      Iv16 iv;
      for (auto& b : iv) b = static_cast<uint8_t>(rng());
      if (!ctr_fits(iv, 8160)) continue;
      std::vector<uint8_t> data(rng() % 4 == 0 ? 8160 : rng() % 100);
      for (auto& b : data) b = static_cast<uint8_t>(rng());
      std::vector<uint8_t> want = fresh_ctr(key, iv, data);
      ASSERT_TRUE(aes256_ctr_apply(key, iv, data));
      ASSERT_EQ(data, want) << "seed " << seed << " step " << i;
    }
  };
  run(7);
  std::thread other([&] { run(8); });
  run(9);
  other.join();
}

// Lengths around the block and the wide registers' sizes, counters whose
// low 64 bits run over (or just reach) their top inside one call, and
// input and output apart or the same buffer: every road through the
// keystream gives the bytes of a freshly keyed context.
TEST(CounterModeTest, CountersNearTheLowHalfsTopAndEveryLengthMatchAFreshContext) {
  std::mt19937_64 rng(58);
  const Key32 key = counting_key(9);
  const size_t lengths[] = {1, 15, 16, 17, 63, 64, 65, 127, 255, 256, 257, 300, 1000, 4096, 8160};
  for (size_t length : lengths) {
    const size_t blocks = (length + 15) / 16;
    // The low half's distance below its top, in blocks: random (no carry),
    // exactly the call's last block, inside the call, at its first block,
    // and a low half at the largest signed value, whose next lanes cross it.
    const uint64_t below[] = {rng() >> 1, blocks - 1, blocks / 2, 0, uint64_t{1} << 63};
    for (uint64_t gap : below) {
      Iv16 iv;
      for (auto& b : iv) b = static_cast<uint8_t>(rng());
      const uint64_t low = UINT64_MAX - gap;
      for (int i = 0; i < 8; ++i) iv[15 - i] = static_cast<uint8_t>(low >> (8 * i));
      std::vector<uint8_t> in(length);
      for (auto& b : in) b = static_cast<uint8_t>(rng());
      const std::vector<uint8_t> want = fresh_ctr(key, iv, in);
      std::vector<uint8_t> out(length + 1, 0xA5);
      ASSERT_TRUE(aes256_ctr_xor(key, iv, in, std::span(out).first(length)));
      EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end() - 1), want) << length << " " << gap;
      EXPECT_EQ(out.back(), 0xA5) << "wrote past the end: " << length;
      ASSERT_TRUE(aes256_ctr_apply(key, iv, in));
      EXPECT_EQ(in, want) << length << " " << gap;
    }
  }
}

// Random lengths up to a few pages and random counters, some of them a
// few blocks below the low half's top: the keystream is the library's.
TEST(CounterModeTest, RandomLengthsAndCountersMatchAFreshContext) {
  std::mt19937_64 rng(5859);
  const Key32 keys[] = {counting_key(21), counting_key(101)};
  for (int i = 0; i < 400; ++i) {
    const Key32& key = keys[rng() % 2];
    const size_t length = rng() % 4 == 0 ? rng() % 64 : rng() % (3 * 8192);
    Iv16 iv;
    for (auto& b : iv) b = static_cast<uint8_t>(rng());
    if (rng() % 3 == 0) {
      const uint64_t low = UINT64_MAX - rng() % (length / 16 + 4);
      for (int b = 0; b < 8; ++b) iv[15 - b] = static_cast<uint8_t>(low >> (8 * b));
    }
    if (!ctr_fits(iv, length)) continue;
    std::vector<uint8_t> in(length);
    for (auto& b : in) b = static_cast<uint8_t>(rng());
    const std::vector<uint8_t> want = fresh_ctr(key, iv, in);
    std::vector<uint8_t> out(length + 33, 0x5A);
    ASSERT_TRUE(aes256_ctr_xor(key, iv, in, std::span(out).first(length)));
    EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin())) << "step " << i << " length " << length;
    EXPECT_TRUE(std::all_of(out.begin() + length, out.end(), [](uint8_t b) { return b == 0x5A; })) << i;
  }
}

// Each wide form that runs here (not only the one `aes256_ctr_xor` picks)
// gives the library's keystream, for random lengths and counters up to the
// low half's top, into another buffer or in place.
TEST(CounterModeTest, EachWideFormMatchesAFreshContext) {
  const struct {
    const char* name;
    bool (*available)();
    void (*xor_keystream)(const aes_ctr_wide::RoundKeys&, const Iv16&, const uint8_t*, uint8_t*, size_t);
  } forms[] = {{"zmm", aes_ctr_wide::zmm::available, aes_ctr_wide::zmm::xor_keystream},
               {"ymm", aes_ctr_wide::ymm::available, aes_ctr_wide::ymm::xor_keystream}};
  for (const auto& form : forms) {
    if (!form.available()) continue;
    std::mt19937_64 rng(5860);
    for (int i = 0; i < 300; ++i) {
      const Key32 key = counting_key(static_cast<uint8_t>(rng()));
      aes_ctr_wide::RoundKeys round_keys;
      aes_ctr_wide::expand_key(key, round_keys);
      const size_t length = rng() % 4 == 0 ? rng() % 80 : rng() % (2 * 8192);
      Iv16 iv;
      for (auto& b : iv) b = static_cast<uint8_t>(rng());
      const uint64_t low = UINT64_MAX - (i % 2 == 0 ? (length + 15) / 16 - std::min<size_t>(length, 1) : rng() >> 1);
      for (int b = 0; b < 8; ++b) iv[15 - b] = static_cast<uint8_t>(low >> (8 * b));
      ASSERT_TRUE(aes_ctr_wide::low_counter_fits(iv, length)) << form.name << " " << i;
      std::vector<uint8_t> in(length);
      for (auto& b : in) b = static_cast<uint8_t>(rng());
      const std::vector<uint8_t> want = fresh_ctr(key, iv, in);
      std::vector<uint8_t> out(length + 33, 0x5A);
      form.xor_keystream(round_keys, iv, in.data(), out.data(), length);
      EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin())) << form.name << " " << i << " " << length;
      EXPECT_TRUE(std::all_of(out.begin() + length, out.end(), [](uint8_t b) { return b == 0x5A; })) << form.name;
      form.xor_keystream(round_keys, iv, in.data(), in.data(), length);
      EXPECT_EQ(in, want) << form.name << " " << i << " " << length;
    }
  }
}

// A frame's fingerprint is AES-128-GMAC under its key with an all-zero
// 96-bit nonce, the frame as the authenticated data: a freshly keyed GCM
// context gives it, whatever the thread's state kept from earlier frames
// and keys.
FrameFingerprint fresh_gmac(const FingerprintKey& key, std::span<const uint8_t> data) {
  const uint8_t nonce[12] = {};
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  uint8_t none[16];
  FrameFingerprint tag{};
  EXPECT_EQ(EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key.data(), nonce), 1);
  if (!data.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(c, nullptr, &n, data.data(), static_cast<int>(data.size())), 1);
  }
  EXPECT_EQ(EVP_EncryptFinal_ex(c, none, &n), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag.data()), 1);
  EVP_CIPHER_CTX_free(c);
  return tag;
}

// The body of a frame decrypted by the library under the IV it holds.
std::vector<uint8_t> library_body(const Key32& key, const std::vector<uint8_t>& frame) {
  Iv16 iv;
  std::copy_n(frame.begin(), kFrameIvSize, iv.begin());
  const auto body = frame.begin() + kFrameIvSize;
  return fresh_ctr(key, iv, std::vector<uint8_t>(body, body + kPageBodySize));
}

// One block of AES-128 by the library.
std::array<uint8_t, 16> library_block(const FingerprintKey& key, const std::array<uint8_t, 16>& in) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  std::array<uint8_t, 16> out{};
  EXPECT_EQ(EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, key.data(), nullptr), 1);
  EXPECT_EQ(EVP_EncryptUpdate(c, out.data(), &n, in.data(), 16), 1);
  EVP_CIPHER_CTX_free(c);
  return out;
}

// The wide GHASH of data of any length (none, a partial block, around its
// steps' sizes, several frames) under a GMAC key's hash key is the
// library's: its GMAC tag less the mask of the nonce's counter block.
TEST(FrameFingerprintTest, WideGhashOfAnyLengthIsTheLibrarysGmacHash) {
  if (!ghash_wide::available()) GTEST_SKIP() << "the processor lacks the wide instructions";
  std::mt19937_64 rng(5958);
  FingerprintKey key;
  for (auto& b : key.span()) b = static_cast<uint8_t>(rng());
  std::array<uint8_t, 16> counter{};
  counter[15] = 1;
  const std::array<uint8_t, 16> mask = library_block(key, counter);
  ghash_wide::KeyPowers powers;
  ghash_wide::powers_of(library_block(key, {}), powers);
  std::vector<size_t> lengths = {0, 1, 15, 16, 17, 255, 256, 257, 511, 512, 513, 1024, kFrameSize, 3 * kFrameSize + 5};
  for (int i = 0; i < 200; ++i) lengths.push_back(rng() % 5000);
  // The one `frame_fingerprint` picks, and each form that runs here.
  const struct {
    const char* name;
    bool (*available)();
    std::array<uint8_t, 16> (*hash_data)(const ghash_wide::KeyPowers&, const uint8_t*, size_t);
  } forms[] = {{"chosen", ghash_wide::available, ghash_wide::hash_data},
               {"zmm", ghash_wide::zmm::available, ghash_wide::zmm::hash_data},
               {"ymm", ghash_wide::ymm::available, ghash_wide::ymm::hash_data}};
  for (size_t length : lengths) {
    std::vector<uint8_t> data(length);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const FrameFingerprint want = fresh_gmac(key, data);
    for (const auto& form : forms) {
      if (!form.available()) continue;
      std::array<uint8_t, 16> got = form.hash_data(powers, data.data(), data.size());
      for (size_t i = 0; i < got.size(); ++i) got[i] ^= mask[i];
      EXPECT_EQ(got, want) << form.name << " " << length;
    }
  }
}

TEST(FrameFingerprintTest, IsGmacOfTheFrameAcrossKeysAndThreads) {
  FingerprintKey keys[3];
  for (int k = 0; k < 3; ++k) {
    for (int i = 0; i < 16; ++i) keys[k].data()[i] = static_cast<uint8_t>(40 * k + 3 * i + 1);
  }
  auto run = [&](uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> frame(kFrameSize);
    for (int i = 0; i < 200; ++i) {
      const FingerprintKey& key = keys[rng() % 3 == 0 ? rng() % 3 : 0];
      // Random frames, and frames one byte away from the last.
      if (rng() % 4 == 0) {
        frame[rng() % frame.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
      } else {
        for (auto& b : frame) b = static_cast<uint8_t>(rng());
      }
      const FrameView view(frame.data(), kFrameSize);
      ASSERT_EQ(frame_fingerprint(key, view), fresh_gmac(key, view)) << "seed " << seed << " step " << i;
    }
  };
  run(11);
  std::thread other([&] { run(12); });
  run(13);
  other.join();
}

// The one pass over a frame gives its fingerprint and its body decrypted
// under the IV it holds, exactly as the two separate steps do, for random
// frames under changing keys, IVs whose low half tops out at the body's
// last block, just inside it or far below; it writes nothing past the body.
// An IV whose low half would carry is refused with the body untouched.
TEST(FrameFingerprintTest, OnePassOpenEqualsFingerprintThenDecryption) {
  if (!frame_open_wide::available()) GTEST_SKIP() << "the processor lacks the wide instructions";
  std::mt19937_64 rng(2058);
  FingerprintKey fkeys[2];
  for (auto& k : fkeys) {
    for (auto& b : k.span()) b = static_cast<uint8_t>(rng());
  }
  const Key32 data_keys[] = {counting_key(3), counting_key(77)};
  constexpr uint64_t kBodyBlocks = kPageBodySize / 16;
  std::vector<uint8_t> frame(kFrameSize);
  for (int i = 0; i < 120; ++i) {
    for (auto& b : frame) b = static_cast<uint8_t>(rng());
    const uint64_t gaps[] = {rng() >> 1, kBodyBlocks - 1, kBodyBlocks, kBodyBlocks - 2};
    const uint64_t gap = gaps[i % 4];
    const uint64_t low = UINT64_MAX - gap;
    for (int b = 0; b < 8; ++b) frame[15 - b] = static_cast<uint8_t>(low >> (8 * b));
    const FingerprintKey& fkey = fkeys[rng() % 2];
    const Key32& dkey = data_keys[rng() % 2];
    std::vector<uint8_t> body(kPageBodySize + 64, 0xA5);
    auto opened = fingerprint_and_decrypt(fkey, dkey, frame.data(), BodyMut(body.data(), kPageBodySize));
    if (gap < kBodyBlocks - 1) {
      EXPECT_FALSE(opened) << i;
      EXPECT_TRUE(std::all_of(body.begin(), body.end(), [](uint8_t b) { return b == 0xA5; })) << i;
      continue;
    }
    ASSERT_TRUE(opened) << i;
    const FrameView view(frame.data(), kFrameSize);
    EXPECT_EQ(opened->fp, frame_fingerprint(fkey, view)) << i;
    EXPECT_TRUE(std::equal(opened->iv.begin(), opened->iv.end(), frame.begin())) << i;
    std::vector<uint8_t> want(kPageBodySize);
    ASSERT_TRUE(aes256_ctr_xor(dkey, opened->iv, std::span(frame).subspan(kFrameIvSize, kPageBodySize), want));
    EXPECT_TRUE(std::equal(want.begin(), want.end(), body.begin())) << i;
    EXPECT_TRUE(std::all_of(body.begin() + kPageBodySize, body.end(), [](uint8_t b) { return b == 0xA5; })) << i;
    // The library's own answers, with no road of ours in between.
    EXPECT_EQ(opened->fp, fresh_gmac(fkey, frame)) << i;
    EXPECT_EQ(want, library_body(dkey, frame)) << i;

    // One byte changed anywhere in the frame (IV, body or tag): the
    // fingerprint is the changed frame's, so it no longer vouches for the
    // page, and the body is the changed frame's decryption.
    std::vector<uint8_t> tampered = frame;
    tampered[rng() % kFrameSize] ^= static_cast<uint8_t>(1 + rng() % 255);
    std::vector<uint8_t> again(kPageBodySize);
    auto reopened = fingerprint_and_decrypt(fkey, dkey, tampered.data(), BodyMut(again.data(), kPageBodySize));
    Iv16 tampered_iv;
    std::copy_n(tampered.begin(), kFrameIvSize, tampered_iv.begin());
    if (!aes_ctr_wide::low_counter_fits(tampered_iv, kPageBodySize)) {
      EXPECT_FALSE(reopened) << i;
      continue;
    }
    ASSERT_TRUE(reopened) << i;
    EXPECT_NE(reopened->fp, opened->fp) << i;
    EXPECT_EQ(reopened->fp, fresh_gmac(fkey, tampered)) << i;
    EXPECT_EQ(again, library_body(dkey, tampered)) << i;
  }
}

// Each form of the one-pass open that runs here (not only the one
// `fingerprint_and_decrypt` picks) gives the library's GHASH and body, for
// IVs whose low half tops out at the body's last block or far below, and
// refuses one that would carry with the body untouched.
TEST(FrameFingerprintTest, EachOnePassFormIsTheLibrarysHashAndBody) {
  const struct {
    const char* name;
    bool (*available)();
    std::optional<frame_open_wide::Opened> (*open)(const ghash_wide::KeyPowers&, const aes_ctr_wide::RoundKeys&,
                                                   const uint8_t*, BodyMut);
  } forms[] = {{"zmm", frame_open_wide::zmm::available, frame_open_wide::zmm::open},
               {"ymm", frame_open_wide::ymm::available, frame_open_wide::ymm::open}};
  constexpr uint64_t kBodyBlocks = kPageBodySize / 16;
  for (const auto& form : forms) {
    if (!form.available()) continue;
    std::mt19937_64 rng(5960);
    FingerprintKey fkey;
    for (auto& b : fkey.span()) b = static_cast<uint8_t>(rng());
    std::array<uint8_t, 16> counter{};
    counter[15] = 1;
    const std::array<uint8_t, 16> mask = library_block(fkey, counter);
    ghash_wide::KeyPowers powers;
    ghash_wide::powers_of(library_block(fkey, {}), powers);
    std::vector<uint8_t> frame(kFrameSize);
    for (int i = 0; i < 60; ++i) {
      const Key32 dkey = counting_key(static_cast<uint8_t>(rng()));
      aes_ctr_wide::RoundKeys round_keys;
      aes_ctr_wide::expand_key(dkey, round_keys);
      for (auto& b : frame) b = static_cast<uint8_t>(rng());
      const uint64_t gaps[] = {rng() >> 1, kBodyBlocks - 1, kBodyBlocks - 2};
      const uint64_t low = UINT64_MAX - gaps[i % 3];
      for (int b = 0; b < 8; ++b) frame[15 - b] = static_cast<uint8_t>(low >> (8 * b));
      std::vector<uint8_t> body(kPageBodySize + 64, 0xA5);
      auto opened = form.open(powers, round_keys, frame.data(), BodyMut(body.data(), kPageBodySize));
      if (gaps[i % 3] == kBodyBlocks - 2) {
        EXPECT_FALSE(opened) << form.name << " " << i;
        EXPECT_TRUE(std::all_of(body.begin(), body.end(), [](uint8_t b) { return b == 0xA5; })) << form.name;
        continue;
      }
      ASSERT_TRUE(opened) << form.name << " " << i;
      std::array<uint8_t, 16> fp = opened->hash;
      for (size_t k = 0; k < fp.size(); ++k) fp[k] ^= mask[k];
      EXPECT_EQ(fp, fresh_gmac(fkey, frame)) << form.name << " " << i;
      EXPECT_TRUE(std::equal(opened->iv.begin(), opened->iv.end(), frame.begin())) << form.name << " " << i;
      const std::vector<uint8_t> want = library_body(dkey, frame);
      EXPECT_TRUE(std::equal(want.begin(), want.end(), body.begin())) << form.name << " " << i;
      EXPECT_TRUE(std::all_of(body.begin() + kPageBodySize, body.end(), [](uint8_t b) { return b == 0xA5; }))
          << form.name << " " << i;
    }
  }
}

const std::array<uint8_t, 16> kSalt = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

TEST(KdfTest, Pbkdf2MatchesPythonAndEnforcesLimits) {
  auto key = pbkdf2_hmac_sha256(as_bytes("correct horse battery staple"), kSalt, 600000);
  ASSERT_TRUE(key);
  EXPECT_EQ(to_hex(key->span()), "ef177144eec9420cbc1093d2a8b344a92bc506d0d4ec9c028dd19f8324d8c1e6");

  auto low = pbkdf2_hmac_sha256(as_bytes("x"), kSalt, 599999);
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error().display(), "I/O error: PBKDF2 iterations too low: 599999 (minimum 600000)");
  auto high = pbkdf2_hmac_sha256(as_bytes("x"), kSalt, 10000001);
  ASSERT_FALSE(high);
  EXPECT_EQ(high.error().display(),
            "I/O error: PBKDF2 iterations too high: 10000001 (maximum 10000000)");
  EXPECT_EQ(high.error().io_error()->kind, IoErrorKind::InvalidInput);
}

TEST(KdfTest, Argon2idMatchesTheReferenceTool) {
  // Raw outputs of the argon2 command (-id -r -l 32) with salt "0123456789abcdef".
  std::span<const uint8_t, 16> salt(as_bytes("0123456789abcdef").data(), 16);
  auto a = argon2id_derive(as_bytes("correct horse battery staple"), salt, 64, 2, 2);
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(to_hex(a->span()), "654ec1752c2e013d8d25b0d67c998818501dceedf6b97e6bea3c364ee44c6a3e");
  auto b = argon2id_derive(as_bytes("pw"), salt, 8, 1, 1);
  ASSERT_TRUE(b);
  EXPECT_EQ(to_hex(b->span()), "2d27fc7564b6ac383fe503cb888b442eab1aa34a89b65f02d859e617a0dda66b");
}

TEST(KdfTest, Argon2idChecksRunInOrderBeforeAnyAllocation) {
  struct Case {
    uint32_t memory, time, lanes;
    const char* text;
  };
  const Case cases[] = {
      {8, 17, 1, "I/O error: Argon2 time cost too high: 17 (maximum 16)"},
      {1 << 30, 17, 0x1000000, "I/O error: Argon2 time cost too high: 17 (maximum 16)"},
      {1 << 30, 1, 0x1000000,
       "I/O error: Argon2 parallelism too high: 16777216 (maximum 16777215)"},
      {15, 1, 2, "I/O error: memory cost is too small"},
      {7, 1, 1, "I/O error: memory cost is too small"},
      {8, 0, 0, "I/O error: time cost is too small"},
      {8, 1, 0, "I/O error: not enough threads"},
      {0xFFFFFFFF, 1, 1, nullptr},  // physical memory check (4 TiB)
  };
  for (const Case& c : cases) {
    Argon2AllocationLog log;
    set_argon2_allocation_log(&log);
    auto r = argon2id_derive(as_bytes("pw"), kSalt, c.memory, c.time, c.lanes);
    set_argon2_allocation_log(nullptr);
    ASSERT_FALSE(r);
    if (c.text) {
      EXPECT_EQ(r.error().display(), c.text);
    } else {
      EXPECT_EQ(r.error().io_error()->kind, IoErrorKind::OutOfMemory);
      EXPECT_NE(r.error().display().find("exceeds this machine's"), std::string::npos)
          << r.error().display();
    }
    EXPECT_EQ(log.calls, 0u);
  }
}

TEST(KdfTest, Argon2idRoundsMemoryDownToWholeLaneGroups) {
  Argon2AllocationLog log;
  set_argon2_allocation_log(&log);
  std::span<const uint8_t, 16> salt(as_bytes("0123456789abcdef").data(), 16);
  auto r = argon2id_derive(as_bytes("pw"), salt, 19457, 1, 4);
  set_argon2_allocation_log(nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(log.calls, 1u);
  EXPECT_EQ(log.last_bytes, 19456u * 1024);
  // The stated memory (not the rounded one) enters the hash, as in the reference tool.
  EXPECT_EQ(to_hex(r->span()), "53dece9e19cf8329a08a8c02f05a0e6e6f5cdde62b5a9d0571961718f05e3da4");
  EXPECT_TRUE(argon2id_derive(as_bytes("pw"), kSalt, 8, 16, 1));
}

TEST(PayloadCipherTest, SealsAndRefusesTampering) {
  DataMacKeys keys = derive_region_content_keys(counting_key(3));
  auto empty = encrypt_payload(keys, 9, {});
  ASSERT_EQ(empty.size(), 48u);
  auto opened = decrypt_payload(keys, 9, empty);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());

  const std::string text = "region content failed authentication (wrong key or erased region)";
  EXPECT_EQ(decrypt_payload(keys, 9, std::span<const uint8_t>(empty).first(47)).error().display(),
            text);
  // A short payload, and one long enough to have its tag computed beside
  // the deciphering.
  for (size_t size : {size_t{1000}, (size_t{4} << 20) + 1000}) {
    std::vector<uint8_t> plain(size);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + i / 256);
    auto a = encrypt_payload(keys, 42, plain);
    auto b = encrypt_payload(keys, 42, plain);
    ASSERT_EQ(a.size(), plain.size() + 48);
    EXPECT_NE(a, b);
    EXPECT_EQ(*decrypt_payload(keys, 42, a), plain) << size;
    EXPECT_EQ(*decrypt_payload(keys, 42, b), plain) << size;

    EXPECT_EQ(decrypt_payload(keys, 43, a).error().display(), text) << size;
    DataMacKeys other = derive_region_content_keys(counting_key(4));
    EXPECT_FALSE(decrypt_payload(other, 42, a)) << size;
    for (size_t i : {size_t{0}, size_t{15}, size_t{16}, size_t{500}, a.size() - 33, a.size() - 1}) {
      auto bad = a;
      bad[i] ^= 0x01;
      auto refused = decrypt_payload(keys, 42, bad);
      ASSERT_FALSE(refused) << size << " " << i;
      EXPECT_EQ(refused.error().display(), text) << size << " " << i;
    }
  }
}

}  // namespace
}  // namespace dz::storage
