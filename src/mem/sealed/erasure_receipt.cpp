#include "mem/sealed/erasure_receipt.hpp"

#include <fmt/format.h>

namespace dz::mem {

const std::string_view kErasureScopeCaveat =
    "Cryptographic erasure destroys the per-atom AES-256 key (AES-KW / RFC 3394 wrapped); the sealed ciphertext "
    "becomes computationally unrecoverable (NIST SP 800-88 cryptographic erase). This is logical-copy destruction, "
    "not physical-media destruction: storage wear-leveling may retain stale physical copies, and any external backup, "
    "replica, or escrowed key is out of scope. Plaintext regions are logically deleted only, not cryptographically "
    "erased. Edges of erased atoms (ids, kind, weight) are deleted, not erased; encrypted regions refuse edge "
    "evidence, so no edge holds atom content.";

std::string ErasureReceipt::repr() const {
  return fmt::format("ErasureReceipt(cryptographic_erasure={}, erased_count={}, rows_deleted={})",
                     cryptographic_erasure, erased_count, rows_deleted);
}

ErasureReceipt make_erasure_receipt(bool encrypted, ForgetOutcome outcome, std::vector<int64_t> immutable_skipped) {
  ErasureReceipt receipt;
  // Plaintext regions hold no keys: whatever the core says, nothing was erased.
  if (encrypted) receipt.slots_erased = std::move(outcome.slots_erased);
  receipt.immutable_skipped = std::move(immutable_skipped);
  receipt.algorithm = encrypted ? std::string(kAtomKeyWrapAlgorithm) : std::string();
  receipt.scope_caveat = std::string(kErasureScopeCaveat);
  receipt.rows_deleted = outcome.rows_deleted;
  receipt.erased_count = receipt.slots_erased.size();
  receipt.wrapped_key_size = encrypted ? kWrappedAtomKeySize : 0;
  receipt.cryptographic_erasure = encrypted;
  // The key store reads every tombstone back and flushes before it returns.
  receipt.readback_confirmed = encrypted && !receipt.slots_erased.empty();
  receipt.fsync = receipt.readback_confirmed;
  return receipt;
}

}  // namespace dz::mem
