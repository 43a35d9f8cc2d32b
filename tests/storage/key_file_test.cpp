#include <gtest/gtest.h>

#include "base/le.hpp"
#include "hex.hpp"
#include "storage/crypto/kdf.hpp"
#include "storage/crypto/key_backup.hpp"
#include "storage/crypto/key_file.hpp"

namespace dz::storage {
namespace {

using testing::as_bytes;
using testing::to_hex;

constexpr uint64_t kFileId = 0x1122334455667788;

// The cheapest Argon2id parameters keep these tests fast.
KeyFile make_key_file(std::string_view pass = "secret") {
  auto kf = KeyFile::create(as_bytes(pass), kFileId, KdfId::Argon2id, 8, 1, 1);
  EXPECT_TRUE(kf);
  return *kf;
}

Key32 kek_of(const KeyFile& kf, std::string_view pass) {
  return *derive_kek(kf.kdf_is_pbkdf2(), as_bytes(pass), kf.salt, kf.kdf_param1, kf.kdf_param2,
                     kf.kdf_param3);
}

Result<KeyFile, StorageError> open_image(const KeyFileImage& image, std::string_view pass,
                                         uint64_t file_id = kFileId) {
  return KeyFile::open(image, as_bytes(pass), file_id);
}

void expect_same_keys(const DatabaseKeys& a, const DatabaseKeys& b) {
  EXPECT_EQ(to_hex(a.data_key.span()), to_hex(b.data_key.span()));
  EXPECT_EQ(to_hex(a.mac_key.span()), to_hex(b.mac_key.span()));
  EXPECT_EQ(to_hex(a.audit_key.span()), to_hex(b.audit_key.span()));
}

TEST(KeyFileTest, NewFileHasTheCurrentPolicyAndReopens) {
  KeyFile kf = make_key_file();
  KeyFileImage image = kf.encode();
  EXPECT_EQ(to_hex(std::span<const uint8_t>(image).first(8)), "5359454b01000000");
  EXPECT_EQ(load_u64(&image[8]), kFileId);
  EXPECT_EQ(image[44], 0);                 // cipher id
  EXPECT_EQ(image[45], 0);                 // Argon2id
  EXPECT_EQ(load_u16(&image[46]), 3);      // flags
  EXPECT_EQ(load_u32(&image[88]), 1u);     // page_mac_domain
  for (size_t i = 92; i < 140; ++i) EXPECT_EQ(image[i], 0) << i;

  auto reopened = open_image(image, "secret");
  ASSERT_TRUE(reopened) << reopened.error().display();
  EXPECT_TRUE(reopened->unlocked);
  expect_same_keys(reopened->keys, kf.keys);
  EXPECT_EQ(to_hex(reopened->region_keys.wrap_key.span()), to_hex(kf.region_keys.wrap_key.span()));
  EXPECT_EQ(reopened->encode(), image);

  auto pbkdf2 = KeyFile::create(as_bytes("p"), kFileId, KdfId::Pbkdf2, 600000, 5, 6);
  ASSERT_TRUE(pbkdf2);
  EXPECT_EQ(pbkdf2->kdf_param2, 0u);
  EXPECT_EQ(pbkdf2->encode()[45], 1);
  EXPECT_FALSE(KeyFile::create(as_bytes("p"), kFileId, KdfId::Pbkdf2, 1000, 0, 0));
}

TEST(KeyFileTest, HeaderChecksRunInOrderBeforeTheKdf) {
  KeyFileImage good = make_key_file().encode();
  struct Case {
    size_t offset;
    uint8_t value;
    uint64_t file_id;
    const char* text;
  };
  const Case cases[] = {
      {0, 0x54, kFileId, "invalid key file magic"},
      {4, 2, kFileId, "unsupported format version: 2"},
      {44, 2, kFileId, "unsupported cipher: 2"},
      {45, 7, kFileId, "unsupported KDF algorithm: 7"},
      {46, 2, kFileId, "key file integrity check failed (HMAC mismatch)"},
      {46, 4, kFileId, "key file integrity check failed (HMAC mismatch)"},
      {136, 2, kFileId, "key file integrity check failed (HMAC mismatch)"},
      {138, 1, kFileId, "key file integrity check failed (HMAC mismatch)"},
      {0, 0x53, kFileId + 1, "key file does not match data file (file_id mismatch)"},
  };
  for (const Case& c : cases) {
    KeyFileImage image = good;
    image[c.offset] = c.value;
    Argon2AllocationLog log;
    set_argon2_allocation_log(&log);
    auto r = open_image(image, "secret", c.file_id);
    set_argon2_allocation_log(nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.text);
    EXPECT_EQ(log.calls, 0u) << c.text;
  }
}

// The KDF parameters are only authenticated after the KDF ran, so a flipped
// high bit must not buy an attacker minutes of Argon2 over gigabytes:
// anything beyond what this system writes (the largest Argon2id profile, the
// PBKDF2 maximum with zero for the unused fields) is refused first.
TEST(KeyFileTest, KdfParametersBeyondWhatWeWriteAreRefusedBeforeTheKdf) {
  struct Case {
    KdfId kdf;
    uint32_t p1, p2, p3;
    uint32_t ceiling[3];
  };
  const Case cases[] = {
      {KdfId::Argon2id, 19456, 2, 1, {131072, 4, 4}},
      {KdfId::Pbkdf2, 600000, 0, 0, {10000000, 0, 0}},
  };
  for (const Case& c : cases) {
    auto kf = KeyFile::create(as_bytes("secret"), kFileId, c.kdf, c.p1, c.p2, c.p3);
    ASSERT_TRUE(kf) << kf.error().display();
    const KeyFileImage good = kf->encode();
    int refused = 0;
    for (size_t field = 0; field < 3; ++field) {
      const size_t offset = 32 + 4 * field;
      for (int bit = 0; bit < 32; ++bit) {
        const uint32_t flipped = load_u32(&good[offset]) ^ (1u << bit);
        if (flipped <= c.ceiling[field]) continue;
        SCOPED_TRACE(::testing::Message() << "kdf " << int(c.kdf) << " field " << field << " bit " << bit);
        KeyFileImage bad = good;
        store_u32(&bad[offset], flipped);
        Argon2AllocationLog log;
        set_argon2_allocation_log(&log);
        auto r = open_image(bad, "secret");
        set_argon2_allocation_log(nullptr);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "key file integrity check failed (HMAC mismatch)");
        EXPECT_EQ(log.calls, 0u);
        ++refused;
      }
    }
    EXPECT_GT(refused, 40);
    // The same limits guard a key backup, whose fields are just as
    // unauthenticated before its KDF.
    auto root = unwrap_key32(kek_of(*kf, "secret"), kf->wrapped_root_key);
    ASSERT_TRUE(root);
    auto record = KeyBackup::seal(*root, kFileId, kf->kdf_id, kf->flags, kf->kdf_param1, kf->kdf_param2,
                                  kf->kdf_param3, kf->page_mac_domain, as_bytes("backup pass"));
    ASSERT_TRUE(record);
    KeyBackupRecord bad = *record;
    bad[23] ^= 0x80;  // top bit of the first parameter
    Argon2AllocationLog log;
    set_argon2_allocation_log(&log);
    auto r = KeyBackup::open(bad, as_bytes("backup pass"));
    set_argon2_allocation_log(nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StorageErrorKind::KeyFileIntegrity);
    EXPECT_EQ(log.calls, 0u);
  }
  // The largest values this system writes stay accepted.
  EXPECT_TRUE(stored_kdf_parameters_plausible(false, 131072, 4, 4));
  EXPECT_TRUE(stored_kdf_parameters_plausible(true, 10000000, 0, 0));
  EXPECT_FALSE(stored_kdf_parameters_plausible(false, 131073, 4, 4));
  EXPECT_FALSE(stored_kdf_parameters_plausible(false, 131072, 5, 4));
  EXPECT_FALSE(stored_kdf_parameters_plausible(false, 131072, 4, 5));
  EXPECT_FALSE(stored_kdf_parameters_plausible(true, 10000001, 0, 0));
}

TEST(KeyFileTest, WrongPassphraseAndTamperedBytes) {
  KeyFile kf = make_key_file();
  KeyFileImage image = kf.encode();
  EXPECT_EQ(open_image(image, "wrong").error().display(), "incorrect passphrase or wrong key file");

  // A legacy file (flags 0) is MAC'ed under the key-encryption key, so a
  // wrong passphrase shows up as a failed MAC.
  KeyFile legacy = kf;
  legacy.flags = 0;
  ASSERT_TRUE(legacy.seal_with_kek(kek_of(kf, "secret")));
  ASSERT_TRUE(open_image(legacy.encode(), "secret"));
  EXPECT_EQ(open_image(legacy.encode(), "wrong").error().kind(), StorageErrorKind::KeyFileIntegrity);

  for (size_t i = 88; i < kKeyFileImageSize; ++i) {
    KeyFileImage bad = image;
    bad[i] ^= static_cast<uint8_t>(1u << (i % 8));
    auto r = open_image(bad, "secret");
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().kind(), StorageErrorKind::KeyFileIntegrity) << i;
  }
}

TEST(KeyFileTest, CipherOneOpensAndEveryResealWritesZero) {
  KeyFile kf = make_key_file();
  Key32 data_mac_key = derive_keyfile_data_mac_key(kf.keys.mac_key);
  kf.cipher_id = 1;
  for (size_t i = 0; i < 40; ++i) kf.second_key_area[i] = static_cast<uint8_t>(i + 1);
  kf.second_domain = 77;
  kf.flag_byte = 1;
  kf.mac = kf.compute_mac(data_mac_key);
  KeyFileImage before = kf.encode();
  auto opened = open_image(before, "secret");
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->cipher_id, 1);

  KeyFile resealed = *opened;
  resealed.reseal(data_mac_key);
  EXPECT_EQ(resealed.cipher_id, 0);
  EXPECT_TRUE(resealed.verify_mac(data_mac_key));
  KeyFileImage after = resealed.encode();
  EXPECT_TRUE(std::equal(before.begin() + 92, before.begin() + 137, after.begin() + 92));
  ASSERT_TRUE(open_image(after, "secret"));

  KeyFile by_kek = *opened;
  ASSERT_TRUE(by_kek.seal_with_kek(kek_of(kf, "secret")));
  EXPECT_EQ(by_kek.encode(), after);
  EXPECT_EQ(by_kek.seal_with_kek(kek_of(kf, "wrong")).error().kind(),
            StorageErrorKind::KeyFileIntegrity);
}

TEST(KeyFileTest, AuthenticateAndPolicyUpgrade) {
  KeyFile kf = make_key_file();
  EXPECT_TRUE(kf.authenticate(kek_of(kf, "secret")));
  EXPECT_EQ(kf.authenticate(kek_of(kf, "nope")).error().kind(), StorageErrorKind::BadPassphrase);

  // A legacy file raised to the root-key MAC policy keeps opening.
  KeyFile legacy = kf;
  legacy.flags = 0;
  ASSERT_TRUE(legacy.seal_with_kek(kek_of(kf, "secret")));
  EXPECT_TRUE(legacy.authenticate(kek_of(kf, "secret")));
  EXPECT_EQ(legacy.authenticate(kek_of(kf, "nope")).error().kind(),
            StorageErrorKind::KeyFileIntegrity);
  legacy.set_policy_bit0(derive_keyfile_data_mac_key(kf.keys.mac_key));
  EXPECT_EQ(legacy.flags, 1);
  ASSERT_TRUE(open_image(legacy.encode(), "secret"));
  legacy.set_policy_bits_upgrade(derive_keyfile_data_mac_key(kf.keys.mac_key));
  EXPECT_EQ(legacy.flags, 3);
  ASSERT_TRUE(open_image(legacy.encode(), "secret"));
}

TEST(KeyBackupTest, RoundTripRestoreAndRefusals) {
  KeyFile kf = make_key_file();
  auto root = unwrap_key32(kek_of(kf, "secret"), kf.wrapped_root_key);
  ASSERT_TRUE(root);
  auto record = KeyBackup::seal(*root, kFileId, kf.kdf_id, kf.flags, kf.kdf_param1, kf.kdf_param2,
                                kf.kdf_param3, kf.page_mac_domain, as_bytes("backup pass"));
  ASSERT_TRUE(record);
  EXPECT_EQ(load_u32(&(*record)[0]), kKeyBackupMagic);

  auto opened = KeyBackup::open(*record, as_bytes("backup pass"));
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(to_hex(opened->root_key.span()), to_hex(root->span()));
  expect_same_keys(opened->keys, kf.keys);
  EXPECT_EQ(opened->file_id, kFileId);
  EXPECT_EQ(opened->flags, 3);

  EXPECT_EQ(KeyBackup::open(*record, as_bytes("wrong")).error().kind(),
            StorageErrorKind::KeyFileIntegrity);
  KeyBackupRecord foreign = *record;
  store_u32(&foreign[0], kKeyFileMagic);
  EXPECT_EQ(KeyBackup::open(foreign, as_bytes("backup pass")).error().display(),
            "invalid magic number: expected 0x4B455942, found 0x4B455953");
  for (size_t i : {8, 15, 32, 47, 48, 87, 88, 91, 92, 123}) {
    KeyBackupRecord bad = *record;
    bad[i] ^= 0x10;
    EXPECT_EQ(KeyBackup::open(bad, as_bytes("backup pass")).error().kind(),
              StorageErrorKind::KeyFileIntegrity)
        << i;
  }
  KeyBackupRecord version = *record;
  version[4] = 3;
  EXPECT_EQ(KeyBackup::open(version, as_bytes("backup pass")).error().display(),
            "unsupported format version: 3");

  // Restore: a new key file around the backed-up root key under a new passphrase.
  auto salt = random_salt16();
  Key32 new_kek = *derive_kek(false, as_bytes("new pass"), salt, 8, 1, 1);
  auto restored = KeyFile::create_for_root_key(kFileId, salt, 0, 8, 1, 1, 3,
                                               wrap_key32(new_kek, opened->root_key), 1, new_kek,
                                               opened->keys.mac_key);
  ASSERT_TRUE(restored);
  auto reopened = open_image(restored->encode(), "new pass");
  ASSERT_TRUE(reopened) << reopened.error().display();
  expect_same_keys(reopened->keys, kf.keys);
  EXPECT_EQ(KeyFile::create_for_root_key(kFileId, salt, 0, 8, 1, 1, 2, restored->wrapped_root_key,
                                         1, new_kek, opened->keys.mac_key)
                .error()
                .kind(),
            StorageErrorKind::KeyFileIntegrity);
}

}  // namespace
}  // namespace dz::storage
