// What a forget reports: every atom key slot it turned into a tombstone, the
// immutable ids it left alone, the atom rows it deleted, and what kind of
// erasure that was. A receipt with erased slots exists only after the key
// store has read every tombstone back and flushed the store file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dz::mem {

// One destroyed per-atom key.
struct SlotErasure {
  uint32_t slot = 0;
  int64_t atom_id = 0;
  uint64_t old_gen = 0;  // the generation the atom's row named
  uint64_t new_gen = 0;  // the tombstone's generation
  bool operator==(const SlotErasure&) const = default;
};

// The fixed statement of what cryptographic erasure does and does not cover.
extern const std::string_view kErasureScopeCaveat;
// The wrap algorithm of per-atom keys, and the size of one wrapped key.
inline constexpr std::string_view kAtomKeyWrapAlgorithm = "AES-256-KW(RFC3394)";
inline constexpr uint32_t kWrappedAtomKeySize = 40;

struct ErasureReceipt {
  std::vector<SlotErasure> slots_erased;
  std::vector<int64_t> immutable_skipped;  // ascending
  std::string algorithm;                   // empty for a plaintext region
  std::string scope_caveat;
  uint64_t rows_deleted = 0;
  uint64_t erased_count = 0;
  uint32_t wrapped_key_size = 0;
  bool cryptographic_erasure = false;
  bool readback_confirmed = false;
  bool fsync = false;

  // "ErasureReceipt(cryptographic_erasure=true, erased_count=2, rows_deleted=2)".
  std::string repr() const;
};

// The core's result: rows deleted and the keys destroyed.
struct ForgetOutcome {
  uint64_t rows_deleted = 0;
  std::vector<SlotErasure> slots_erased;
};

// The receipt of a forget of a region of that kind.
ErasureReceipt make_erasure_receipt(bool encrypted, ForgetOutcome outcome, std::vector<int64_t> immutable_skipped);

}  // namespace dz::mem
