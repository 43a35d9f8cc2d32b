// Merkle digests: every tree page carries the 28-byte digest of its subtree,
// every overflow head the digest of its chain's payload. The commit, the
// overflow writer and the readers all use these functions.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>

#include "base/hash.hpp"
#include "base/result.hpp"
#include "txn/branch_digests.hpp"
#include "txn/dirty_pages.hpp"
#include "txn/types.hpp"

namespace dz::txn {

using Digest28 = std::array<uint8_t, 28>;
inline constexpr size_t kDigestOffset = 36;

// The context string of payload digests; a constant of the file format.
inline constexpr std::string_view kPayloadDigestContext = "dz overflow chain payload digest 2026-12 v1";

// The hasher of an overflow payload digest, already fed the total length.
Blake3 overflow_payload_digest(uint32_t total_length);
Digest28 first_28(const Blake3& hasher);

inline Digest28 stored_digest_of(storage::BodyView body) {
  Digest28 d;
  std::copy_n(body.begin() + kDigestOffset, 28, d.begin());
  return d;
}
inline bool digest_is_zero(const Digest28& d) {
  for (uint8_t b : d)
    if (b != 0) return false;
  return true;
}

// Digest of a clean page (one the transaction did not write).
using DigestLoader = std::function<Result<Digest28, StorageError>(PageId)>;

// Leaf digests computed ahead, by page id.
using LeafDigests = absl::flat_hash_map<uint32_t, Digest28, PageIdHash>;

// What a commit's walk knows of the branches its transaction copied, and
// what it learns for the next commit.
struct BranchReuse {
  const BranchDigests& kept;
  const BranchOrigins& origins;
  // Every page the transaction wrote (and a few more).
  const WrittenPages& written;
  // The children and digests of each branch the walk digested.
  std::vector<std::pair<uint32_t, BranchChildren>> digested;
};

// The subtree digest of `page`; writes every digest it computes into the
// dirty pages it visits. Pages stamped before `start_txn` keep their digest;
// a leaf found in `known` takes the digest there. With `reuse`, a branch
// copy's children that are still the committed branch's take the digests
// kept for it, and every branch digested is noted there.
Result<Digest28, StorageError> merkle_subtree_digest(DirtyPageMap& dirty, PageId page,
                                                     uint64_t start_txn, const DigestLoader& loader,
                                                     const LeafDigests* known = nullptr,
                                                     BranchReuse* reuse = nullptr);

// Digests of clean pages the commit walks have asked their loader for,
// process-wide (tests bound a small commit's lookups with it).
uint64_t merkle_clean_digest_loads();

// The digests of the leaves among `pages` (pages of `dirty`), hashed
// several together, on the thread pool when there are many. Leaves are
// independent and their digests are most of a commit's hashing. A leaf
// that needs the stored digest of a page outside `dirty`, or whose digest
// fails, is left out: the walk computes it with its loader (and reports
// its error) on the writer's thread.
LeafDigests leaf_digests_ahead(const DirtyPageMap& dirty, std::span<const PageId> pages);

// Leaf cells whose digest input was framed through the general cell reader
// (overflow references and cells it clamps) rather than straight from their
// bytes, process-wide: tests bound a digest's general-road cells with it.
uint64_t leaf_cells_framed_by_reader();

// The digest of a leaf body alone (children's payload digests from `dirty`
// or `loader`), for checks that recompute.
Result<Digest28, StorageError> leaf_digest(storage::BodyView body, const DirtyPageMap& dirty,
                                           const DigestLoader& loader);

}  // namespace dz::txn
