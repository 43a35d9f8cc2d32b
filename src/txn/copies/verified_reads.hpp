// Verified reading for the backup and compaction writers: pages come
// straight from the file (never the pool), authenticated, checksummed and
// checked against their id; cells are read with strict structural checks,
// and overflow chains are verified whole. Any fault ends the copy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "storage/io/commit_slot.hpp"
#include "txn/dirty_pages.hpp"
#include "txn/frame_read_ahead.hpp"
#include "txn/merkle.hpp"
#include "txn/types.hpp"

namespace dz::txn {

class TxnManager;

namespace copies {

struct BranchCellAt {
  uint16_t offset = 0;  // where the child id lies
  PageId child = 0;
};

struct LeafCellAt {
  uint16_t key_offset = 0;
  uint16_t key_length = 0;
  uint16_t value_offset = 0;
  uint32_t value_length = 0;
  uint8_t kind = 0;
};

Result<std::vector<uint16_t>, StorageError> read_cell_pointers_strict(storage::BodyView body);
Result<std::vector<BranchCellAt>, StorageError> parse_branch_cells_strict(storage::BodyView body);
Result<std::vector<LeafCellAt>, StorageError> parse_leaf_cells_strict(storage::BodyView body);

// A leaf's cells read strictly, on the pool with the leaf's read.
struct StrictLeafWork : PageWork {
  Result<std::vector<LeafCellAt>, StorageError> cells = fail(StorageError(StorageErrorKind::DatabaseCorrupted));
};
// Prepares the strict cells of every leaf read ahead.
std::unique_ptr<PageWork> prepare_strict_leaf(const std::shared_ptr<Page>& page);
// The strict cells of `body`, taken from `work` when the read-ahead
// prepared them.
Result<std::vector<LeafCellAt>, StorageError> strict_leaf_cells(storage::BodyView body,
                                                                std::unique_ptr<PageWork> work);

// The children of a branch in walk order (pushed so that the right child
// is popped first); `DatabaseCorrupted` for an invalid right child.
Result<void, StorageError> push_children(storage::BodyView body, std::vector<PageId>& stack);

// Reads ahead the children a walk just pushed that it has not taken yet.
void read_children_ahead(FrameReadAhead& ahead, std::span<const PageId> children, uint32_t high_water_mark,
                         const PageIdSet& taken);

// Verifies one chain, its payload digest under the commit's Merkle `scheme`
// included, and answers that digest; `on_page` runs for each chain page
// right after it passed its checks. `walk_set`, when given, catches a page
// the caller's walk already reached.
Result<Digest28, StorageError> verify_overflow_chain(
    TxnManager& manager, PageId first, uint32_t length, storage::MerkleScheme scheme, PageIdSet* walk_set,
    uint32_t high_water_mark, const std::function<Result<void, StorageError>(PageId)>& on_page,
    FrameReadAhead* ahead = nullptr);

// Reads ahead the first pages of the chains a leaf's cells refer to, which
// its walk verifies next, one chain after another.
void read_chain_heads_ahead(FrameReadAhead& ahead, storage::BodyView leaf, const std::vector<LeafCellAt>& cells,
                            uint32_t high_water_mark, const PageIdSet& taken);

// (name hash, root) of every table the catalog names, in walk order; every
// catalog page also goes into `shared`.
Result<std::vector<std::pair<uint32_t, PageId>>, StorageError> collect_catalog_roots(
    TxnManager& manager, PageId catalog_root, PageIdSet& shared);

// Releases the writer role on every exit.
struct WriterRole {
  TxnManager& manager;
  ~WriterRole();
};

}  // namespace copies
}  // namespace dz::txn
