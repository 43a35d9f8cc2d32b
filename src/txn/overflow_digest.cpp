#include "txn/overflow_digest.hpp"

#include <string>

namespace dz::txn {

Result<Digest28, StorageError> OverflowPayloadDigest::check(PageId first, storage::MerkleScheme scheme) const {
  const Digest28 digest = computed();
  const bool zero = digest_is_zero(stored_);
  if (zero && scheme != storage::MerkleScheme::None) {
    return fail(StorageError::corrupt_overflow_chain("overflow head " + std::to_string(first) +
                                                     " is missing its logical payload digest"));
  }
  if (!zero && stored_ != digest) {
    return fail(StorageError::corrupt_overflow_chain("overflow head " + std::to_string(first) +
                                                     " payload digest does not match its contents"));
  }
  return digest;
}

}  // namespace dz::txn
