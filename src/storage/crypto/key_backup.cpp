#include "storage/crypto/key_backup.hpp"

#include <algorithm>
#include <cstring>

#include "base/le.hpp"
#include "storage/crypto/kdf.hpp"

namespace dz::storage::KeyBackup {

Result<KeyBackupContents, StorageError> open(std::span<const uint8_t, kKeyBackupSize> r,
                                             std::span<const uint8_t> backup_passphrase) {
  uint32_t magic = load_u32(&r[0]);
  if (magic != kKeyBackupMagic) return fail(StorageError::invalid_magic(kKeyBackupMagic, magic));
  uint32_t version = load_u32(&r[4]);
  if (version != kKeyBackupVersion) return fail(StorageError::unsupported_version(version));
  uint8_t cipher_id = r[16];
  if (cipher_id > 1) return fail(StorageError::unsupported_cipher(cipher_id));
  KeyBackupContents out;
  out.kdf_id = r[17];
  if (out.kdf_id > 1) return fail(StorageError::unsupported_kdf(out.kdf_id));
  out.flags = load_u16(&r[18]);
  if (out.flags != 0 && out.flags != 1 && out.flags != 3) {
    return fail(StorageError(StorageErrorKind::KeyFileIntegrity));
  }
  out.file_id = load_u64(&r[8]);
  out.kdf_param1 = load_u32(&r[20]);
  out.kdf_param2 = load_u32(&r[24]);
  out.kdf_param3 = load_u32(&r[28]);
  std::array<uint8_t, 16> salt;
  std::copy_n(&r[32], 16, salt.begin());
  WrappedKey wrapped;
  std::copy_n(&r[48], 40, wrapped.begin());
  out.page_mac_domain = load_u32(&r[88]);
  if (!stored_kdf_parameters_plausible(out.kdf_id == 1, out.kdf_param1, out.kdf_param2, out.kdf_param3))
    return fail(StorageError(StorageErrorKind::KeyFileIntegrity));

  Key32 kek = DZ_TRY(derive_kek(out.kdf_id == 1, backup_passphrase, salt, out.kdf_param1,
                                out.kdf_param2, out.kdf_param3));
  Tag32 mac = compute_key_backup_mac(derive_backup_mac_key(kek), r);
  if (!tags_equal_ct(mac, r.subspan<92, 32>())) {
    return fail(StorageError(StorageErrorKind::KeyFileIntegrity));
  }
  auto root = unwrap_key32(kek, wrapped);
  if (!root) return fail(StorageError(StorageErrorKind::BadPassphrase));
  out.root_key = *root;
  out.keys = derive_database_keys(out.root_key);
  return out;
}

Result<KeyBackupRecord, StorageError> seal(const Key32& root_key, uint64_t file_id, uint8_t kdf_id,
                                           uint16_t flags, uint32_t p1, uint32_t p2, uint32_t p3,
                                           uint32_t page_mac_domain,
                                           std::span<const uint8_t> backup_passphrase) {
  std::array<uint8_t, 16> salt = random_salt16();
  Key32 kek = DZ_TRY(derive_kek(kdf_id == 1, backup_passphrase, salt, p1, p2, p3));
  KeyBackupRecord r{};
  store_u32(&r[0], kKeyBackupMagic);
  store_u32(&r[4], kKeyBackupVersion);
  store_u64(&r[8], file_id);
  r[16] = 0;
  r[17] = kdf_id;
  store_u16(&r[18], flags);
  store_u32(&r[20], p1);
  store_u32(&r[24], p2);
  store_u32(&r[28], p3);
  std::memcpy(&r[32], salt.data(), 16);
  WrappedKey wrapped = wrap_key32(kek, root_key);
  std::memcpy(&r[48], wrapped.data(), 40);
  store_u32(&r[88], page_mac_domain);
  Tag32 mac = compute_key_backup_mac(derive_backup_mac_key(kek), r);
  std::memcpy(&r[92], mac.data(), 32);
  return r;
}

}  // namespace dz::storage::KeyBackup
