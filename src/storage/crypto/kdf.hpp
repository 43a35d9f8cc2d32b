// Passphrase key derivation: PBKDF2-HMAC-SHA256 or Argon2id turn a passphrase
// and a 16-byte salt into the 32-byte key-encryption key. Parameters come from
// the key file or key backup and are checked against fixed limits and this
// machine's memory before anything is allocated.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/result.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/error.hpp"

namespace dz::storage {

enum class KdfId : uint8_t { Argon2id = 0, Pbkdf2 = 1 };

inline constexpr uint32_t kPbkdf2MinIterations = 600000;
inline constexpr uint32_t kPbkdf2MaxIterations = 10000000;
inline constexpr uint32_t kArgon2MaxTimeCost = 16;
inline constexpr uint32_t kArgon2MaxParallelism = 0xFFFFFF;

// The Argon2id cost profiles a new key file is made with, by index.
enum class Argon2Profile : uint8_t { Iot = 0, Desktop = 1, Server = 2 };
struct Argon2Cost {
  uint32_t memory_kib, time_cost, parallelism;
};
inline constexpr std::array<Argon2Cost, 3> kArgon2Profiles = {{{19456, 2, 1}, {65536, 3, 4}, {131072, 4, 4}}};

// Parameters read from a key file or key backup are not authenticated until
// the KDF has run, so a damaged or hostile file could otherwise make the open
// spend minutes and gigabytes. Nothing this system writes goes beyond the
// largest profile (Argon2id) or the iteration maximum (PBKDF2, which leaves
// the other two parameters zero).
inline constexpr Argon2Cost kStoredArgon2Ceiling = kArgon2Profiles[2];
bool stored_kdf_parameters_plausible(bool kdf_is_pbkdf2, uint32_t p1, uint32_t p2, uint32_t p3);

Result<Key32, StorageError> pbkdf2_hmac_sha256(std::span<const uint8_t> passphrase,
                                               std::span<const uint8_t, 16> salt,
                                               uint32_t iterations);

Result<Key32, StorageError> argon2id_derive(std::span<const uint8_t> passphrase,
                                            std::span<const uint8_t, 16> salt, uint32_t memory_kib,
                                            uint32_t time_cost, uint32_t parallelism);

// PBKDF2 uses p1 as its iteration count; Argon2id uses p1 = memory KiB,
// p2 = time cost, p3 = parallelism.
Result<Key32, StorageError> derive_kek(bool kdf_is_pbkdf2, std::span<const uint8_t> passphrase,
                                       std::span<const uint8_t, 16> salt, uint32_t p1, uint32_t p2,
                                       uint32_t p3);

// Observes the Argon2id work-area allocations of the calling thread (tests).
struct Argon2AllocationLog {
  uint64_t calls = 0;
  uint64_t last_bytes = 0;
};
void set_argon2_allocation_log(Argon2AllocationLog* log);

}  // namespace dz::storage
