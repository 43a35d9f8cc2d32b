// The 172-byte key file beside each database file: the root key wrapped under
// a passphrase-derived key, the KDF choice and parameters, the database's
// file_id and page MAC domain, and a MAC over all of it.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/result.hpp"
#include "storage/crypto/kdf.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/error.hpp"

namespace dz::storage {

inline constexpr uint32_t kKeyFileMagic = 0x4B455953;
inline constexpr uint32_t kKeyFileVersion = 1;
inline constexpr size_t kKeyFileImageSize = 172;
inline constexpr size_t kKeyFileMacOffset = 140;
// Flag bit 0: the MAC key derives from the root key. Bit 1: the audit log
// moved to its second format (only ever set together with bit 0).
inline constexpr uint16_t kKeyFileFlagRootMac = 1;
inline constexpr uint16_t kKeyFileFlagAuditV2 = 2;

using KeyFileImage = std::array<uint8_t, kKeyFileImageSize>;

struct KeyFile {
  // Image fields.
  uint32_t magic = kKeyFileMagic;
  uint32_t version = kKeyFileVersion;
  uint64_t file_id = 0;
  std::array<uint8_t, 16> salt{};
  uint32_t kdf_param1 = 0;
  uint32_t kdf_param2 = 0;
  uint32_t kdf_param3 = 0;
  uint8_t cipher_id = 0;
  uint8_t kdf_id = 0;
  uint16_t flags = 0;
  WrappedKey wrapped_root_key{};
  uint32_t page_mac_domain = 1;
  std::array<uint8_t, 40> second_key_area{};
  uint32_t second_domain = 0;
  uint8_t flag_byte = 0;
  Tag32 mac{};

  // Present after a successful create or open.
  bool unlocked = false;
  DatabaseKeys keys;
  RegionStoreKeys region_keys;

  bool kdf_is_pbkdf2() const { return kdf_id == static_cast<uint8_t>(KdfId::Pbkdf2); }

  // The image as held (MAC as held).
  KeyFileImage encode() const;
  // The MAC of the image's first 140 bytes under `mac_key`.
  Tag32 compute_mac(const Key32& mac_key) const;

  // A new key file with a fresh salt and root key, flags 3, cipher 0, domain 1.
  static Result<KeyFile, StorageError> create(std::span<const uint8_t> passphrase, uint64_t file_id,
                                              KdfId kdf, uint32_t p1, uint32_t p2, uint32_t p3);
  // Decodes, checks and unlocks an image for the data file with `file_id`.
  static Result<KeyFile, StorageError> open(std::span<const uint8_t, kKeyFileImageSize> image,
                                            std::span<const uint8_t> passphrase, uint64_t file_id);
  // Rebuilds a key file around a root key taken from a key backup.
  static Result<KeyFile, StorageError> create_for_root_key(
      uint64_t file_id, std::span<const uint8_t, 16> salt, uint8_t kdf_id, uint32_t p1,
      uint32_t p2, uint32_t p3, uint16_t flags, const WrappedKey& wrapped_root_key,
      uint32_t page_mac_domain, const Key32& kek, const Key32& mac_key);

  // `BadPassphrase` or `KeyFileIntegrity` unless `kek` opens this key file.
  Result<void, StorageError> authenticate(const Key32& kek) const;
  // `KeyFileIntegrity` unless the held MAC is the one under `mac_key`.
  Result<void, StorageError> verify_mac(const Key32& mac_key) const;
  // Re-seals choosing the MAC key from `kek`; cipher id becomes 0.
  Result<void, StorageError> seal_with_kek(const Key32& kek);
  // Re-seal under `mac_key` (cipher id 0), optionally raising policy bits.
  void reseal(const Key32& mac_key);
  void set_policy_bit0(const Key32& mac_key);
  void set_policy_bits_upgrade(const Key32& mac_key);
};

}  // namespace dz::storage
