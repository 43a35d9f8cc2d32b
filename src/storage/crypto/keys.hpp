// The key hierarchy: every purpose key derives from the database's random
// root key (or from another key) by HKDF-SHA256 under its own label, and the
// small set of MAC, key-wrap and counter-mode primitives built on them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "base/secure.hpp"
#include "storage/crypto/hmac.hpp"
#include "storage/error.hpp"

namespace dz::storage {

using Key32 = dz::SecretKey<32>;
using WrappedKey = std::array<uint8_t, 40>;
using Iv16 = std::array<uint8_t, 16>;

// The three keys derived from the root key, in this order.
struct DatabaseKeys {
  Key32 data_key;   // AES-256 key of page bodies
  Key32 mac_key;    // page tags, commit-slot MACs, key check, key-file MAC parent
  Key32 audit_key;  // the audit log's key
};

// An encryption key and its MAC key (the payload cipher's keys).
struct DataMacKeys {
  Key32 enc_key;
  Key32 mac_key;
};

// The page MAC state: HMAC keyed with `mac_key` that has absorbed the
// database's `page_mac_domain`; cloned for every page tag.
using PageMacState = HmacSha256;

// HKDF-SHA256 extract with a salt of 32 zero bytes: the HMAC keyed with the
// pseudo-random key. Expanding one block is `update_finalize(label || 0x01)`.
HmacSha256 hkdf_sha256_extract(std::span<const uint8_t> input_key_material);
// Extract, then expand the one 32-byte block for the label.
Key32 hkdf_derive(std::span<const uint8_t> input_key_material, std::string_view label);

DatabaseKeys derive_database_keys(const Key32& root_key);
Key32 derive_keyfile_data_mac_key(const Key32& mac_key);
Key32 derive_legacy_keyfile_mac_key(const Key32& kek);
Key32 derive_backup_mac_key(const Key32& backup_kek);
struct RegionStoreKeys {
  Key32 wrap_key;
  Key32 mac_key;
};
RegionStoreKeys derive_region_store_keys(const Key32& root_key);
DataMacKeys derive_region_content_keys(const Key32& region_content_key);
Key32 derive_atom_wrap_key(const Key32& key);
Key32 derive_identity_mac(const Key32& key);

Tag32 hmac_sha256(const Key32& key, std::span<const uint8_t, 140> record);
Tag32 compute_key_backup_mac(const Key32& key, std::span<const uint8_t, 124> record);
// The key check: HMAC under `mac_key` over the 32 bytes of `data_key`.
Tag32 hmac_sha256_key_over_32(const Key32& key, const Key32& message);
// The key stores' MACs over short records (below 64 bytes).
Tag32 compute_store_mac(const Key32& key, std::span<const uint8_t> message);
bool verify_store_mac(const Key32& key, std::span<const uint8_t> message,
                      std::span<const uint8_t, 32> stored);
PageMacState hmac_sha256_begin_with_u32(const Key32& key, uint32_t value);

bool tags_equal_ct(std::span<const uint8_t, 32> a, std::span<const uint8_t, 32> b);

// AES-256 key wrap (RFC 3394, default initial value) of a 32-byte key.
WrappedKey wrap_key32(const Key32& kek, const Key32& key);
// `KeyUnwrapFailed` when the integrity check fails.
Result<Key32, StorageError> unwrap_key32(const Key32& kek, const WrappedKey& wrapped);

// XORs the buffer with the AES-256-CTR keystream whose first counter block
// is `iv` (a 128-bit big-endian counter). False, with the buffer untouched,
// when the counter would wrap inside the buffer.
[[nodiscard]] bool aes256_ctr_apply(const Key32& key, const Iv16& iv, std::span<uint8_t> buffer);
// The same keystream XORed from `in` into `out` (equal sizes; may alias).
[[nodiscard]] bool aes256_ctr_xor(const Key32& key, const Iv16& iv, std::span<const uint8_t> in,
                                  std::span<uint8_t> out);
// True when a keystream of `len` bytes from `iv` stays inside the counter space.
bool ctr_fits(const Iv16& iv, size_t len);

// Fresh random bytes from the cryptographic generator.
void random_bytes(std::span<uint8_t> out);
std::array<uint8_t, 16> random_salt16();
Key32 random_key32();

}  // namespace dz::storage
