// The one payload-digest rule for an overflow value, applied by every road
// that reads one: snapshots, the write transaction's reads and range
// modification, backup and compaction. A chain page replaced by an
// authentic older frame of the same page id passes every page-level check;
// only the head's payload digest tells the spliced value apart, so no reader
// may skip it (a reader that did would let a rewrite launder the value).
#pragma once

#include <cstdint>

#include "base/result.hpp"
#include "storage/io/commit_slot.hpp"
#include "txn/merkle.hpp"
#include "txn/types.hpp"

namespace dz::txn {

// Collects a chain's payload digest while its pages are read in order.
class OverflowPayloadDigest {
 public:
  explicit OverflowPayloadDigest(uint32_t total_length) : hasher_(overflow_payload_digest(total_length)) {}
  // The head page's body keeps the stored digest; every page feeds its payload.
  void head(storage::BodyView body) { stored_ = stored_digest_of(body); }
  void feed(const uint8_t* payload, size_t n) { hasher_.update(payload, n); }
  // The digest the payload recomputes to.
  Digest28 computed() const { return first_28(hasher_); }
  // Under `merkle_scheme` 0 an all-zero stored digest is accepted unchecked;
  // under 1 it is missing. Any other stored digest must match the payload.
  Result<Digest28, StorageError> check(PageId first, storage::MerkleScheme scheme) const;

 private:
  Blake3 hasher_;
  Digest28 stored_{};
};

}  // namespace dz::txn
