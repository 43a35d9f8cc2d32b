// A walk over every leaf cell of a committed catalog tree, right-most
// subtree first, that also records names sharing a commit-slot hash.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/cancel_flag.hpp"
#include "storage/io/commit_slot.hpp"
#include "storage/page/leaf_node.hpp"
#include "txn/catalog_format.hpp"
#include "txn/dirty_pages.hpp"

namespace dz::txn {

class TxnManager;

class CatalogWalk {
 public:
  using Pairs = absl::flat_hash_map<uint32_t, std::pair<std::string, std::string>>;
  using Visit = std::function<Result<void, StorageError>(std::string_view, storage::LeafCell)>;

  CatalogWalk(TxnManager& manager, const storage::CommitRecord& record, const CancelFlag* token)
      : manager_(manager), record_(record), token_(token) {}

  // Visits every live (non-tombstone) cell; `visit` may be empty.
  Result<void, StorageError> run(const Visit& visit);
  Pairs take_collisions() { return std::move(pairs_); }

 private:
  TxnManager& manager_;
  const storage::CommitRecord& record_;
  const CancelFlag* token_;
  absl::flat_hash_map<uint32_t, std::string> first_;
  Pairs pairs_;
};

}  // namespace dz::txn
