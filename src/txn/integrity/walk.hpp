// The integrity walk of one commit slot: every page the slot reaches is
// read straight from the file and checked, and every defect becomes a
// finding. Only cancellation ends a walk early. The visited set is shared
// by all trees, chains and lists of the slot.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "storage/io/commit_slot.hpp"
#include "txn/dirty_pages.hpp"
#include "txn/frame_read_ahead.hpp"
#include "txn/integrity/issue.hpp"
#include "txn/types.hpp"

namespace dz::txn {

class TxnManager;

namespace integrity {

using Digest = IssueDigest;

struct Bound {
  std::optional<Bytes> lower;
  std::optional<Bytes> upper;
};

struct StackEntry {
  Bound bound;
  PageId page = 0;
  uint32_t depth = 1;
};

struct BranchCellView {
  ByteView key;
  PageId child = 0;
};

struct LeafCellView {
  ByteView key;
  uint8_t kind = 0;
  ByteView value;
};

// A named table to check against its tree.
struct NamedTableRecord {
  std::optional<NameBytes> name;
  uint64_t entry_count = 0;
  uint32_t hash = 0;
  PageId root = 0;
  uint16_t depth = 0;
};

// What a leaf's body alone decides, worked out on the pool while the walk
// is elsewhere: its cells, the key-order breaks (indices i whose key is not
// above key i - 1) and, when no cell refers to an overflow chain, its
// content digest.
struct LeafWork : PageWork {
  std::shared_ptr<Page> page;  // the cells view its body
  Result<std::vector<LeafCellView>, const char*> cells = fail("");
  std::vector<ByteView> keys;
  std::vector<size_t> order_breaks;
  std::optional<Digest> content;
};

struct TreeOutcome {
  uint64_t leaf_cells = 0;
  std::optional<std::pair<PageId, uint32_t>> deepest;
  std::optional<Digest> root_digest;
};

// Structural readers: the cells in pointer order, or the reason text.
Result<std::vector<uint16_t>, const char*> cell_pointers(storage::BodyView body);
Result<std::vector<BranchCellView>, const char*> branch_cells(storage::BodyView body);
Result<std::vector<LeafCellView>, const char*> leaf_cells(storage::BodyView body);
// Indices i >= 1 whose key is not above key i - 1.
std::vector<size_t> key_order_breaks(std::span<const ByteView> keys);
// The content digest of a leaf from its cells and the digests of their
// overflow chains (one slot per cell, looked up only for overflow cells);
// none when not computable.
std::optional<Digest> leaf_content_digest(const std::vector<LeafCellView>& cells,
                                          std::span<const std::optional<Digest>> chain_digests);
std::unique_ptr<LeafWork> prepare_leaf(const std::shared_ptr<Page>& page);

class SlotWalk {
 public:
  SlotWalk(TxnManager& manager, const storage::CommitRecord& slot, const CancelFlag& token,
           IntegrityReport& report);

  // The four phases: default tree, catalog, named tables, pending-free chain.
  Result<void, StorageError> run();

  // One page read, authenticated and checked; none after a finding.
  // `work` receives what the read-ahead prepared for the page, if anything.
  std::shared_ptr<Page> check_page(PageId id, std::unique_ptr<PageWork>* work = nullptr);
  Result<TreeOutcome, StorageError> walk_tree(PageId root, bool verify_all, bool catalog);

 private:
  struct MerkleNode {
    bool leaf = false;
    Digest content{};               // leaf
    std::vector<PageId> children;   // branch
    Digest stored{};
  };
  struct MerkleState {
    absl::flat_hash_map<PageId, MerkleNode, PageIdHash> nodes;
    std::vector<PageId> order;
  };

  void add(IntegrityIssue issue) { report_.findings.push_back(std::move(issue)); }
  Result<void, StorageError> interrupted_if_cancelled() const;

  void visit_branch(const StackEntry& e, storage::BodyView body, std::vector<StackEntry>& stack,
                    MerkleState* merkle);
  Result<void, StorageError> visit_leaf(const StackEntry& e, const LeafWork& work, bool catalog,
                                        TreeOutcome& out, MerkleState* merkle);
  // Reads ahead the pages just pushed, the leaves' own work included.
  void read_ahead(std::span<const StackEntry> pushed);
  bool check_keys(PageId page, std::span<const ByteView> keys, const std::vector<size_t>& order_breaks,
                  const Bound& bound);
  Result<std::vector<std::optional<Digest>>, StorageError> overflow_chains(
      PageId leaf, const std::vector<LeafCellView>& cells);
  Result<std::optional<Digest>, StorageError> merkle_root(MerkleState& state, PageId root,
                                                          bool verify_all);
  void catalog_descriptors(PageId leaf, const std::vector<LeafCellView>& cells);
  Result<void, StorageError> named_tables();
  Result<void, StorageError> pending_free_chain();

  TxnManager& manager_;
  const storage::CommitRecord& slot_;
  const CancelFlag& token_;
  IntegrityReport& report_;
  uint32_t hwm_;
  bool merkle_present_;
  bool scheme_none_;
  PageIdSet visited_;
  std::vector<NamedTableRecord> records_;
  FrameReadAhead ahead_;
};

}  // namespace integrity
}  // namespace dz::txn
