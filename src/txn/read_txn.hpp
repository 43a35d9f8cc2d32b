// A read snapshot: a consistent view of one commit. Every page it reads
// must lie below the commit's high-water mark, carry the requested id and
// not be stamped by a later transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "storage/io/commit_slot.hpp"
#include "txn/dirty_pages.hpp"
#include "txn/planned_leaves.hpp"
#include "txn/scope_cells.hpp"
#include "txn/types.hpp"

namespace dz::txn {

class TxnManager;
struct NameMap;

// A write transaction's view of its named tables, attached to snapshots
// that statements of that transaction read through.
struct TableOverlay {
  absl::flat_hash_map<std::string, TableDescriptor> tables;
  PageId catalog_root = storage::kNoCatalog;
};

using TableCache = absl::flat_hash_map<std::string, TableDescriptor>;
using SnapshotPageCache = absl::flat_hash_map<uint32_t, storage::PageRef, PageIdHash>;

// The chain reader shared by snapshots and the write transaction: `source`
// looks a page up (null when absent), `loader` makes it available first.
// The payload digest is checked under `scheme`, the commit's Merkle scheme.
using OverflowPageSource = std::function<const Page*(PageId)>;
using OverflowPageLoader = std::function<Result<void, StorageError>(PageId)>;
Result<Bytes, StorageError> read_overflow_value(const OverflowPageSource& source,
                                                const OverflowPageLoader& loader, PageId first,
                                                uint64_t length, const CancelFlag* token,
                                                ReadBudget* budget, storage::MerkleScheme scheme);

class ReadTxn {
 public:
  ReadTxn(ReadTxn&& other) noexcept;
  ReadTxn& operator=(ReadTxn&&) = delete;
  ReadTxn(const ReadTxn&) = delete;
  ~ReadTxn();

  const storage::CommitRecord& record() const { return *record_; }
  uint64_t txn_id() const { return record_->txn_id; }
  uint64_t generation() const { return generation_; }

  void set_cancel_token(CancelFlag token) { token_ = std::move(token); }
  void set_budget(std::shared_ptr<ReadBudget> budget) { budget_ = std::move(budget); }
  void set_overlay(TableOverlay overlay) { overlay_ = std::move(overlay); }
  // Whether the snapshot reads a write transaction's uncommitted roots.
  bool has_overlay() const { return overlay_.has_value(); }
  const CancelFlag& cancel_token() const { return token_; }
  ReadBudget* budget() const { return budget_.get(); }

  Result<const Page*, StorageError> load_page(PageId id);
  Result<TableDescriptor, StorageError> resolve_table(std::string_view name);
  // What `resolve_table` answers, left out of the snapshot's own table
  // cache: for a caller that keeps descriptors itself across snapshots and
  // asks each snapshot about a tree once.
  Result<TableDescriptor, StorageError> resolve_table_unkept(std::string_view name);
  Result<std::optional<Bytes>, StorageError> table_get(std::string_view name, ByteView key);
  Result<std::optional<Bytes>, StorageError> tree_get(PageId root, ByteView key);
  // What `tree_get` reads, as a view: of the leaf's bytes for an inline
  // value of a snapshot without an overlay (the snapshot holds its pages
  // to its end), else of `spill`, which then holds the value. Valid until
  // `spill` next changes or the snapshot ends.
  Result<std::optional<ByteView>, StorageError> tree_find(PageId root, ByteView key, Bytes& spill);
  // `table_get` as a view, as `tree_find` gives it.
  Result<std::optional<ByteView>, StorageError> table_find(std::string_view name, ByteView key, Bytes& spill);
  // Puts in the snapshot's page cache the pages that `tree_get` of each of
  // `keys` in the tree at `root` will visit, those missing from the buffer
  // pool read, authenticated and decrypted together on the thread pool, one
  // tree level at a time. For a caller sure to read every one of `keys`
  // (unless an error or a cancel stops it first): each page enters the
  // buffer pool as that read would have pooled it, only earlier. The leaf
  // each key's descent reached is kept, so that those reads, made in key
  // order, do not descend again (`PlannedLeaves`). A page
  // that fails to read or to pass the snapshot's checks is left out, so the
  // read that reaches it reads it again and fails as it always did. Does
  // nothing on a snapshot with an overlay, inside a pool job, or while the
  // read-ahead is switched off (`FrameReadAhead::set_enabled`).
  void read_ahead_points(PageId root, std::span<const ByteView> keys);
  // Pages this snapshot's point reads found in neither its own cache nor
  // the buffer pool and so read from the file: a road reading keys known
  // up front asks before it reads ahead whether its pages are cold.
  uint64_t pages_read_from_file() const { return pages_read_from_file_; }
  Result<std::optional<std::pair<PageId, uint64_t>>, StorageError> open_table_root(
      std::string_view name);
  Result<std::vector<storage::PageRef>, StorageError> collect_leaf_pages(std::string_view name);
  Result<Bytes, StorageError> read_overflow(PageId first, uint32_t length);
  Result<Bytes, StorageError> read_overflow_with_digest(PageId first, uint32_t length);
  Result<std::array<uint8_t, storage::kPageBodySize>, StorageError> read_page_uncached(PageId id);

  // The snapshot's page cache, for the page readers of scans.
  SnapshotPageCache& page_cache() { return pages_; }
  TxnManager& manager() const { return *manager_; }

  // Cells of this thread plus remembered ones still alive (no duplicates).
  std::vector<std::shared_ptr<ScopeCell>> live_scope_cells() const;
  // Registers a new cell on this thread and remembers it for workers.
  ScopeCellGuard refresh_scope_cells();

 private:
  friend class TxnManager;
  ReadTxn(TxnManager* manager, std::shared_ptr<const storage::CommitRecord> record,
          std::shared_ptr<NameMap> names, uint64_t generation,
          std::vector<std::weak_ptr<ScopeCell>> cells);

  bool cancelled() const { return token_.is_cancelled(); }
  // Fetches through the pool and applies the visibility rule.
  Result<storage::PageRef, StorageError> fetch_visible(PageId id);
  Result<TableDescriptor, StorageError> catalog_lookup(std::string_view name);
  // `resolve_table`, keeping a looked-up answer in `tables_` when `keep`.
  Result<TableDescriptor, StorageError> resolve_table_keeping(std::string_view name, bool keep);
  // Puts a page read ahead in the buffer pool and, when it passes the
  // visibility rule, in the snapshot's cache.
  void adopt_read_ahead(PageId id, storage::PageRef page);
  // The leaf `planned_` holds for `key` of the tree at `root`, loaded, and
  // kept as the last leaf; null when it holds none, or the page does not
  // load as a leaf.
  const Page* planned_leaf(PageId root, ByteView key);

  std::vector<std::weak_ptr<ScopeCell>> cells_;
  TxnManager* manager_;
  std::shared_ptr<const storage::CommitRecord> record_;
  std::shared_ptr<NameMap> names_;
  SnapshotPageCache pages_;
  TableCache tables_;
  uint64_t generation_ = 0;
  uint64_t pages_read_from_file_ = 0;
  std::optional<TableOverlay> overlay_;
  CancelFlag token_;
  std::shared_ptr<ReadBudget> budget_;
  // The leaf the last point read of tree `last_root_` ended in: a next key
  // between its first and last keys can only be there, so reads in key
  // order skip the descent and search a page still in the CPU's caches.
  PageId last_root_ = 0;
  storage::PageRef last_leaf_;
  // The leaves the last `read_ahead_points` found for its keys.
  PlannedLeaves planned_;
};

}  // namespace dz::txn
