#include "storage/crypto/key_file.hpp"

#include <algorithm>
#include <cstring>

#include "base/le.hpp"

namespace dz::storage {
namespace {

bool flags_valid(uint16_t flags) { return flags == 0 || flags == 1 || flags == 3; }

StorageError integrity() { return StorageError(StorageErrorKind::KeyFileIntegrity); }

}  // namespace

KeyFileImage KeyFile::encode() const {
  KeyFileImage b{};
  store_u32(&b[0], magic);
  store_u32(&b[4], version);
  store_u64(&b[8], file_id);
  std::memcpy(&b[16], salt.data(), 16);
  store_u32(&b[32], kdf_param1);
  store_u32(&b[36], kdf_param2);
  store_u32(&b[40], kdf_param3);
  b[44] = cipher_id;
  b[45] = kdf_id;
  store_u16(&b[46], flags);
  std::memcpy(&b[48], wrapped_root_key.data(), 40);
  store_u32(&b[88], page_mac_domain);
  std::memcpy(&b[92], second_key_area.data(), 40);
  store_u32(&b[132], second_domain);
  b[136] = flag_byte;
  // 137..140 reserved, zero.
  std::memcpy(&b[140], mac.data(), 32);
  return b;
}

Tag32 KeyFile::compute_mac(const Key32& mac_key) const {
  KeyFileImage image = encode();
  return hmac_sha256(mac_key, std::span<const uint8_t, 140>(image.data(), 140));
}

Result<KeyFile, StorageError> KeyFile::create(std::span<const uint8_t> passphrase,
                                              uint64_t file_id, KdfId kdf, uint32_t p1,
                                              uint32_t p2, uint32_t p3) {
  KeyFile kf;
  kf.file_id = file_id;
  kf.salt = random_salt16();
  Key32 root = random_key32();
  bool pbkdf2 = kdf == KdfId::Pbkdf2;
  if (pbkdf2) p2 = p3 = 0;
  Key32 kek = DZ_TRY(derive_kek(pbkdf2, passphrase, kf.salt, p1, p2, p3));
  kf.kdf_param1 = p1;
  kf.kdf_param2 = p2;
  kf.kdf_param3 = p3;
  kf.cipher_id = 0;
  kf.kdf_id = static_cast<uint8_t>(kdf);
  kf.flags = kKeyFileFlagRootMac | kKeyFileFlagAuditV2;
  kf.wrapped_root_key = wrap_key32(kek, root);
  kf.page_mac_domain = 1;
  kf.keys = derive_database_keys(root);
  kf.region_keys = derive_region_store_keys(root);
  kf.mac = kf.compute_mac(derive_keyfile_data_mac_key(kf.keys.mac_key));
  kf.unlocked = true;
  return kf;
}

Result<KeyFile, StorageError> KeyFile::open(std::span<const uint8_t, kKeyFileImageSize> b,
                                            std::span<const uint8_t> passphrase,
                                            uint64_t data_file_id) {
  KeyFile kf;
  kf.magic = load_u32(&b[0]);
  kf.version = load_u32(&b[4]);
  kf.file_id = load_u64(&b[8]);
  std::copy_n(&b[16], 16, kf.salt.begin());
  kf.kdf_param1 = load_u32(&b[32]);
  kf.kdf_param2 = load_u32(&b[36]);
  kf.kdf_param3 = load_u32(&b[40]);
  kf.cipher_id = b[44];
  kf.kdf_id = b[45];
  kf.flags = load_u16(&b[46]);
  std::copy_n(&b[48], 40, kf.wrapped_root_key.begin());
  kf.page_mac_domain = load_u32(&b[88]);
  std::copy_n(&b[92], 40, kf.second_key_area.begin());
  kf.second_domain = load_u32(&b[132]);
  kf.flag_byte = b[136];
  std::copy_n(&b[140], 32, kf.mac.begin());

  if (kf.magic != kKeyFileMagic) return fail(StorageError(StorageErrorKind::InvalidKeyFileMagic));
  if (kf.version != kKeyFileVersion) return fail(StorageError::unsupported_version(kf.version));
  if (kf.cipher_id > 1) return fail(StorageError::unsupported_cipher(kf.cipher_id));
  if (kf.kdf_id > 1) return fail(StorageError::unsupported_kdf(kf.kdf_id));
  if (!flags_valid(kf.flags)) return fail(integrity());
  if (kf.flag_byte > 1 || b[137] != 0 || b[138] != 0 || b[139] != 0) return fail(integrity());
  if (kf.file_id != data_file_id) return fail(StorageError(StorageErrorKind::KeyFileMismatch));
  if (!stored_kdf_parameters_plausible(kf.kdf_is_pbkdf2(), kf.kdf_param1, kf.kdf_param2, kf.kdf_param3))
    return fail(integrity());

  Key32 kek = DZ_TRY(derive_kek(kf.kdf_is_pbkdf2(), passphrase, kf.salt, kf.kdf_param1,
                                kf.kdf_param2, kf.kdf_param3));
  bool root_mac = (kf.flags & kKeyFileFlagRootMac) != 0;
  if (!root_mac) DZ_CHECK(kf.verify_mac(derive_legacy_keyfile_mac_key(kek)));
  auto root = unwrap_key32(kek, kf.wrapped_root_key);
  if (!root) return fail(StorageError(StorageErrorKind::BadPassphrase));
  kf.keys = derive_database_keys(*root);
  if (root_mac) DZ_CHECK(kf.verify_mac(derive_keyfile_data_mac_key(kf.keys.mac_key)));
  kf.region_keys = derive_region_store_keys(*root);
  kf.unlocked = true;
  return kf;
}

Result<void, StorageError> KeyFile::authenticate(const Key32& kek) const {
  if ((flags & kKeyFileFlagRootMac) == 0) return verify_mac(derive_legacy_keyfile_mac_key(kek));
  auto root = unwrap_key32(kek, wrapped_root_key);
  if (!root) return fail(StorageError(StorageErrorKind::BadPassphrase));
  DatabaseKeys keys = derive_database_keys(*root);
  return verify_mac(derive_keyfile_data_mac_key(keys.mac_key));
}

Result<void, StorageError> KeyFile::verify_mac(const Key32& mac_key) const {
  Tag32 expected = compute_mac(mac_key);
  if (!tags_equal_ct(expected, mac)) return fail(integrity());
  return {};
}

Result<void, StorageError> KeyFile::seal_with_kek(const Key32& kek) {
  Key32 mac_key;
  if ((flags & kKeyFileFlagRootMac) != 0) {
    auto root = unwrap_key32(kek, wrapped_root_key);
    if (!root) return fail(integrity());
    mac_key = derive_keyfile_data_mac_key(derive_database_keys(*root).mac_key);
  } else {
    mac_key = derive_legacy_keyfile_mac_key(kek);
  }
  reseal(mac_key);
  return {};
}

void KeyFile::reseal(const Key32& mac_key) {
  cipher_id = 0;
  mac = compute_mac(mac_key);
}

void KeyFile::set_policy_bit0(const Key32& mac_key) {
  flags |= kKeyFileFlagRootMac;
  reseal(mac_key);
}

void KeyFile::set_policy_bits_upgrade(const Key32& mac_key) {
  flags |= kKeyFileFlagRootMac | kKeyFileFlagAuditV2;
  reseal(mac_key);
}

Result<KeyFile, StorageError> KeyFile::create_for_root_key(
    uint64_t file_id, std::span<const uint8_t, 16> salt, uint8_t kdf_id, uint32_t p1, uint32_t p2,
    uint32_t p3, uint16_t flags, const WrappedKey& wrapped_root_key, uint32_t page_mac_domain,
    const Key32& kek, const Key32& mac_key) {
  if (!flags_valid(flags)) return fail(integrity());
  KeyFile kf;
  kf.file_id = file_id;
  std::copy(salt.begin(), salt.end(), kf.salt.begin());
  kf.kdf_id = kdf_id;
  kf.kdf_param1 = p1;
  kf.kdf_param2 = p2;
  kf.kdf_param3 = p3;
  kf.flags = flags;
  kf.wrapped_root_key = wrapped_root_key;
  kf.page_mac_domain = page_mac_domain;
  kf.cipher_id = 0;
  if ((flags & kKeyFileFlagRootMac) != 0) {
    kf.reseal(derive_keyfile_data_mac_key(mac_key));
  } else {
    DZ_CHECK(kf.seal_with_kek(kek));
  }
  return kf;
}

}  // namespace dz::storage
