// A key backup: the database's root key wrapped under a key derived from a
// separate backup passphrase, in a 124-byte record, so that a database whose
// key file or passphrase is lost can be given a new key file.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/result.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/error.hpp"

namespace dz::storage {

inline constexpr uint32_t kKeyBackupMagic = 0x4B455942;
inline constexpr uint32_t kKeyBackupVersion = 1;
inline constexpr size_t kKeyBackupSize = 124;

using KeyBackupRecord = std::array<uint8_t, kKeyBackupSize>;

// What opening a backup yields; the keys wipe themselves when released.
struct KeyBackupContents {
  Key32 root_key;
  DatabaseKeys keys;
  uint64_t file_id = 0;
  uint8_t kdf_id = 0;
  uint32_t kdf_param1 = 0;
  uint32_t kdf_param2 = 0;
  uint32_t kdf_param3 = 0;
  uint32_t page_mac_domain = 0;
  uint16_t flags = 0;
};

namespace KeyBackup {

Result<KeyBackupContents, StorageError> open(std::span<const uint8_t, kKeyBackupSize> record,
                                             std::span<const uint8_t> backup_passphrase);

// Builds the record for an export: a fresh salt, the backup key-encryption
// key from `backup_passphrase` with the key file's KDF and parameters, the
// wrapped root key and the MAC. KDF errors are returned.
Result<KeyBackupRecord, StorageError> seal(const Key32& root_key, uint64_t file_id, uint8_t kdf_id,
                                           uint16_t flags, uint32_t p1, uint32_t p2, uint32_t p3,
                                           uint32_t page_mac_domain,
                                           std::span<const uint8_t> backup_passphrase);

}  // namespace KeyBackup

}  // namespace dz::storage
