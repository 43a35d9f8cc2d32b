// Verification re-proves atoms from their stored bytes: in an encrypted
// region, whether each sealed blob still authenticates under the atom's own
// key with its own id bound in, whether the key was destroyed (the row still
// there, or gone with the record its forget left), or whether the row is
// gone; in a plaintext region only whether the row exists. It
// reads only. Per-atom problems become verdicts, never errors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "core/database.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/error/memory_error.hpp"
#include "sql/connection/connection.hpp"
#include "storage/crypto/keys.hpp"

namespace dz::mem {

enum class AttestationVerdict : uint8_t {
  Authentic = 0,            // live key, blob authenticates with this atom id
  Tampered = 1,             // row present but fails authentication or is unusable
  KeyErased = 2,            // key destroyed (or no key store): row present, or gone with a forget's record
  Missing = 3,              // no row of this region and no record of its erasure
  PlaintextUnattested = 4,  // row present in a plaintext region
};

// "authentic", "tampered", "key_erased", "missing", "plaintext_unattested".
std::string_view verdict_text(AttestationVerdict verdict);

struct AtomAttestation {
  int64_t atom_id = 0;
  AttestationVerdict verdict = AttestationVerdict::Missing;
  // The key was unwrapped and the tag check ran with the atom id bound.
  bool aad_bound = false;
  std::optional<uint32_t> key_slot;  // the row's slot, when its binding is usable
  std::optional<uint64_t> key_gen;   // the generation the slot holds now, when read
  bool operator==(const AtomAttestation&) const = default;
};

// Ids are checked in chunks of this many (one query and one key-store read each).
inline constexpr size_t kVerifyChunk = 4096;

// One attestation per id, in input order (repeats included). The region
// must be attached in this engine; an empty list returns at once.
// Requires: neither the engine lock nor the memory write lock held.
Result<std::vector<AtomAttestation>, MemoryError> verify(MemoryEngine& engine, std::string_view region,
                                                         std::span<const int64_t> ids);

// The same for the maintenance handle, on any region row: with an atom wrap
// key the sealed check runs, without one the plaintext check.
// Requires: engine lock held by the caller.
Result<std::vector<AtomAttestation>, MemoryError> maintenance_verify(core::DatabaseHandle& db, sql::Connection& conn,
                                                                     int64_t region_id, std::string_view atom_table,
                                                                     const storage::Key32* atom_wrap_key,
                                                                     std::span<const int64_t> ids,
                                                                     const CancelFlag& cancel);

}  // namespace dz::mem
