// The single write transaction: every change is prepared here, on private
// copies of pages held in the dirty-page map, until `commit` hands them to
// the manager. An operation that fails after it may have changed something
// marks the transaction, which then refuses further work and cannot commit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "storage/btree/page_allocator.hpp"
#include "storage/io/commit_slot.hpp"
#include "storage/page/leaf_node.hpp"
#include "txn/branch_digests.hpp"
#include "txn/dirty_pages.hpp"
#include "txn/read_txn.hpp"
#include "txn/tree_meta.hpp"
#include "txn/types.hpp"
#include "txn/write_ops.hpp"

namespace dz::txn {

class LeafSealer;
class TxnManager;
using storage::PageAllocator;
using storage::ValueKind;

// Where a key goes, located before the insert.
struct InsertPosition {
  bool append = false;
  TreePath path;
  uint32_t leaf = 0;
  LookupHint found;  // valid = 1 when the key was found
};

// Where a read found a key: the path from the tree's root to its leaf and
// the key's cell there, valid while the transaction makes no write.
struct KeyLocation {
  PageId root = 0;
  TreePath path;
  uint32_t leaf = 0;
  uint16_t cell = 0;
  // The transaction's operation count at the read; none before a read found
  // the key, and again once a put took the location.
  std::optional<uint64_t> operations;
};

struct StoredValue {
  ValueKind kind = ValueKind::Inline;
  Bytes bytes;
};

struct InsertOutcome {
  bool inserted = false;
  bool replaced_chain = false;
  PageId chain_head = 0;
};

class WriteTxn {
 public:
  enum class State : uint8_t { Interrupted = 0, TxnIdExhausted = 1, Failed = 2, Healthy = 255 };

  WriteTxn(WriteTxn&& other) noexcept;
  WriteTxn& operator=(WriteTxn&&) = delete;
  WriteTxn(const WriteTxn&) = delete;
  ~WriteTxn();

  uint64_t txn_id() const { return txn_id_; }
  uint64_t stamp() const { return stamp_; }
  State state() const { return state_; }
  uint64_t operation_count() const { return op_counter_; }
  // Marks the transaction after a statement of the layer above failed once
  // it had changed something; a marked transaction keeps its first mark.
  void mark_failure(const StorageError& error) { mark(error); }
  const storage::CommitRecord& base() const { return *base_; }
  void set_cancel_token(CancelFlag token) { token_ = std::move(token); }
  void set_budget(std::shared_ptr<ReadBudget> budget) { budget_ = std::move(budget); }

  // Named tables.
  Result<void, StorageError> create_table(std::string_view name);
  Result<void, StorageError> drop_table(std::string_view name);
  // Moves the tree under a new name; its pages and entries stay as they are.
  Result<void, StorageError> rename_table(std::string_view old_name, std::string_view new_name);
  Result<uint64_t, StorageError> clear_table(std::string_view name);
  Result<uint64_t, StorageError> table_entry_count(std::string_view name);
  Result<std::optional<std::pair<PageId, uint64_t>>, StorageError> ensure_table(
      std::string_view name);
  Result<void, StorageError> refresh_tables(const std::vector<std::string>& names);

  // 1 when the key was new, 0 when a value was replaced. With `located`
  // from `table_get_located` of the same table and key, the put takes the
  // read's path to the leaf instead of descending again (the same pages and
  // bytes either way).
  // Requires: no write of the transaction since `located` was taken, other
  // than those its operation count counts (a rollback to a savepoint is not).
  Result<uint8_t, StorageError> table_insert(std::string_view table, ByteView key, ByteView value,
                                             bool discard_side_entry = false,
                                             KeyLocation* located = nullptr);
  // `table_insert` of each pair in turn (the same pages and bytes, errors
  // and operation count), the table looked up once; answers how many keys
  // were new. On an error the pairs before the failing one are stored. On
  // runs whose keys ascend past the table's last key, each such pair's cell
  // goes straight to the end of the leaf the previous append wrote, without
  // finding that leaf again.
  // Requires: no pair's bytes lie in a page of this transaction.
  Result<uint64_t, StorageError> table_insert_many(std::string_view table, std::span<const KvView> pairs);
  Result<std::optional<StoredValue>, StorageError> table_insert_returning_old(
      std::string_view table, ByteView key, ByteView value);
  Result<InsertPosition, StorageError> locate_insert_position(std::string_view table, ByteView key,
                                                              size_t value_length);
  Result<std::optional<StoredValue>, StorageError> get_with_hint(std::string_view table,
                                                                 InsertPosition& position,
                                                                 ByteView key);
  Result<uint8_t, StorageError> insert_at_position(std::string_view table, ByteView key,
                                                   ByteView value, InsertPosition& position);
  // A writer that reads and writes at a located position charges the value
  // it read to the read budget, and counts the write it made there (a
  // cancel flag set meanwhile then marks the transaction), as the other
  // reads and writes do for themselves.
  Result<void, StorageError> charge_positioned_read(size_t length) {
    return marked(charge_budget(budget_.get(), length));
  }
  Result<void, StorageError> finish_positioned_write() { return after_mutation(); }
  Result<std::optional<Bytes>, StorageError> table_get(std::string_view table, ByteView key);
  // `table_get` that keeps in `at` where it found the key, for a put of the
  // same key that follows (a read-modify-write of one row by its key then
  // descends the tree once).
  Result<std::optional<Bytes>, StorageError> table_get_located(std::string_view table, ByteView key,
                                                               KeyLocation& at);
  Result<uint8_t, StorageError> store_node_id(std::span<const uint8_t, 8> value);

  // Overflow chains.
  Result<std::pair<ValueKind, Bytes>, StorageError> write_overflow_chain(ByteView value);
  Result<void, StorageError> free_overflow_chain(PageId first);
  Result<Bytes, StorageError> read_overflow_value(PageId first, uint64_t length);

  // Deletes; true when the key was present.
  Result<bool, StorageError> table_delete(std::string_view table, ByteView key);
  // `table_delete` of each key in ascending key order (the same pages and
  // bytes), with one open of the table and no descent for a key in the leaf
  // of the one before; answers how many keys were present.
  Result<uint64_t, StorageError> table_delete_batch(std::string_view table,
                                                    std::span<const ByteView> keys);
  // New values for the keys of the batch that exist; answers the batch length.
  Result<uint64_t, StorageError> table_put_batch(std::string_view table,
                                                 std::span<const KvPair> batch);

  // Visiting reads and in-place range modification. `E` is the caller's
  // error type (constructible from StorageError); the visitor answers
  // Result<void|bool|ModifyDecision, E> (see write_visit.hpp).
  template <class E = StorageError, class F>
  Result<void, E> table_for_each(std::string_view table, F&& visitor);
  template <class E = StorageError, class F>
  Result<void, E> table_scan_from(std::string_view table, ByteView start, F&& visitor);
  template <class E = StorageError, class F>
  Result<uint64_t, E> table_modify_range(std::string_view table, ByteView start, F&& visitor);
  // Empties `pending`, walks, then stores what the visitor queued there.
  template <class E = StorageError, class F>
  Result<uint64_t, E> table_modify_range_compiled(std::string_view table, ByteView start,
                                                  KvPairVec& pending, F&& visitor);

  // Savepoints and deferred foreign-key checks.
  Result<Savepoint, StorageError> savepoint();
  Result<void, StorageError> rollback_to_savepoint(Savepoint savepoint);
  void push_deferred_fk_check(DeferredFkCheck check) { deferred_.push_back(std::move(check)); }
  std::vector<DeferredFkCheck>& deferred_fk_checks() { return deferred_; }
  const CancelFlag& cancel_token() const { return token_; }
  // For scans that read through the transaction from the layer above.
  ReadBudget* budget() const { return budget_.get(); }
  TxnManager& manager() const { return *manager_; }
  // The roots of every table this transaction opened, for a snapshot that
  // reads the transaction as it stands (with a copy of its page handles).
  TableOverlay table_overlay() const;
  // The transaction's state of an opened table (for tools and checks).
  const TreeMeta* table_meta(std::string_view table) const;

  // The new generation; the transaction is consumed either way.
  Result<uint64_t, StorageError> commit() &&;

  // Per-table byte strings of the layer above; the storage operations drop
  // a table's entry whenever they change that table.
  absl::flat_hash_map<std::string, std::string>& side_map() { return side_map_; }

  // Pages this transaction holds (for tools and checks).
  const DirtyPageMap& dirty_pages() const { return dirty_; }
  // Branch pages its writes have walked: passed on a descent to a leaf or
  // re-pointed at a changed child (for tools and checks).
  uint64_t branch_pages_walked() const { return branch_pages_walked_; }
  // Passed leaves the sealer has sealed so far (for tests; see LeafSealer).
  size_t leaves_sealed_ahead() const;
  const PageAllocator& allocator() const { return alloc_; }
  Result<bool, StorageError> slot_entries_fit();
  Result<void, StorageError> ensure_page_loaded(PageId id);

 private:
  friend class TxnManager;
  friend class CommitRun;
  WriteTxn(TxnManager* manager, uint64_t txn_id, std::shared_ptr<const storage::CommitRecord> base,
           storage::PageAllocator allocator, DirtyPageMap dirty);

  // Gate and marking.
  Result<void, StorageError> gate() const;
  void mark(const StorageError& error);
  template <class T>
  Result<T, StorageError> marked(Result<T, StorageError> r) {
    if (!r) mark(r.error());
    return r;
  }
  Result<void, StorageError> after_mutation();
  void release_state();

  // Page access.
  Result<storage::PageRef, StorageError> pool_fetch(PageId id);
  Page& page(PageId id) { return *dirty_.at(id); }
  Page& writable(PageId id) { return make_mut(dirty_.at(id)); }
  Result<uint32_t, StorageError> find_leaf(PageId root, ByteView key);
  Result<uint32_t, StorageError> find_leaf_with_path(PageId root, ByteView key, TreePath& path);
  Result<std::pair<TreePath, uint32_t>, StorageError> find_leaf_with_path_loaded(PageId root,
                                                                                uint16_t depth,
                                                                                ByteView key);
  Result<void, StorageError> load_subtree(PageId root);
  Result<std::optional<StoredValue>, StorageError> get_loaded(PageId root, ByteView key);
  Result<std::optional<Bytes>, StorageError> read_leaf_value(std::optional<StoredValue> v);
  // The value of `key` in `leaf` (read as `table_get` answers it), and its
  // cell's index when present.
  Result<std::optional<Bytes>, StorageError> leaf_value(uint32_t leaf, ByteView key, uint16_t* cell);
  PageId new_empty_leaf_page(PageId id);

  // Copy-on-write.
  Result<PageId, StorageError> make_page_writable(PageId id);
  Result<std::pair<PageId, bool>, StorageError> set_child_cow(PageId branch, uint64_t index,
                                                             PageId child);
  static void apply_renames(TreeMeta& meta, const std::vector<std::pair<PageId, PageId>>& renames);

  // Tree insert.
  static Result<void, StorageError> check_put_sizes(ByteView key, ByteView value);
  // One checked put into an opened table (`table_insert` without the
  // table's look-up, the gate and the operation count). A value that may
  // lie in one of the transaction's pages, which the insert can move, is
  // copied first.
  // `located`, when it holds a read's path in this tree with no write
  // since, stands for the descent.
  Result<uint8_t, StorageError> insert_into(TreeMeta& meta, ByteView key, ByteView value,
                                            bool value_outside_pages, KeyLocation* located = nullptr);
  Result<uint8_t, StorageError> try_append(TreeMeta& meta, ByteView key, ValueKind kind,
                                           ByteView value);
  // Right after an insert of the tree: the put of a key in the leaf that
  // insert wrote, when it only replaces an inline value by one of the same
  // length, done as `insert_into` would do it but without finding the leaf
  // again. False when it is not such a put (nothing changed then).
  bool overwrite_in_written_leaf(TreeMeta& meta, ByteView key, ByteView value);
  Result<InsertOutcome, StorageError> insert_at_path(TreeMeta& meta, ByteView key, ValueKind kind,
                                                     ByteView value, TreePath path, uint32_t leaf,
                                                     std::optional<LookupHint> hint);
  // Insert-if-absent: none when written, else the stored value.
  Result<std::optional<StoredValue>, StorageError> insert_or_get_at_path(
      TreeMeta& meta, ByteView key, ValueKind kind, ByteView value, TreePath path, uint32_t leaf);
  Result<std::pair<Bytes, PageId>, StorageError> split_leaf_and_insert(PageId leaf, ByteView key,
                                                                       ValueKind kind,
                                                                       ByteView value,
                                                                       bool append_mode);
  Result<PageId, StorageError> propagate_split(TreePath& path, PageId left, Bytes separator,
                                               PageId right, TreeMeta& meta, bool append_mode);
  Result<InsertOutcome, StorageError> insert_prepared(TreeMeta& meta, ByteView key, ValueKind kind,
                                                      ByteView value, InsertPosition& position);
  Result<void, StorageError> delete_loaded(TreeMeta& meta, ByteView key);
  // Notes a leaf a fill in key order has left for a new last leaf; from the
  // 64th such leaf on, they go to the sealer in groups (see LeafSealer).
  void seal_passed_leaf(PageId leaf);

  // Tree delete.
  struct DeleteOutcome {
    bool found = false;
    bool had_chain = false;
    PageId chain_head = 0;
  };
  Result<std::optional<bool>, StorageError> delete_fast(TreeMeta& meta, ByteView key,
                                                        DeleteOutcome& out);
  Result<DeleteOutcome, StorageError> delete_at_path(TreeMeta& meta, ByteView key,
                                                     TreePath& path, PageId leaf);
  // Removes `key` from `meta`'s tree as a single delete does: through the
  // remembered path when that decides, else by a descent from the root that
  // fills `path` (and sets `descended`), then frees the value's overflow
  // chain. Empty when the remembered path shows the key absent; otherwise
  // whether the key was there.
  Result<std::optional<bool>, StorageError> delete_one(TreeMeta& meta, ByteView key, TreePath& path,
                                                       bool& descended);
  Result<PageId, StorageError> remove_child(TreePath& path, TreeMeta& meta);
  Result<PageId, StorageError> rewrite_path(TreePath& path, size_t length, PageId child);
  Result<uint64_t, StorageError> update_existing_batch(TreeMeta& meta,
                                                       std::span<const ByteView> keys,
                                                       const std::vector<StoredValue>& values,
                                                       std::vector<PageId>& old_chains,
                                                       std::vector<size_t>& skipped);

  // Visiting reads and range modification, type-erased.
  Result<void, StorageError> for_each_erased(std::string_view table, ScanVisitorRef visitor);
  Result<void, StorageError> scan_from_erased(std::string_view table, ByteView start,
                                              ScanVisitorRef visitor);
  Result<uint64_t, StorageError> modify_range_erased(std::string_view table, ByteView start,
                                                     ModifyVisitorRef visitor);
  // A new chain for a changed overflow value, whatever its length; the
  // 8-byte reference.
  Result<Bytes, StorageError> rewrite_chain(ByteView value);

  // Catalog.
  Result<void, StorageError> load_catalog();
  Result<void, StorageError> open_table(std::string_view name);
  Result<void, StorageError> check_name_hash_unique(std::string_view name,
                                                    std::optional<std::string_view> excluded);
  Result<void, StorageError> free_tree_pages(PageId root);
  Result<std::pair<PageId, std::vector<uint32_t>>, StorageError> catalog_write_back();
  Result<void, StorageError> free_chain_pages(PageId first);

  PageAllocator alloc_;
  TreeMeta main_;
  std::optional<TreeMeta> catalog_;
  TxnManager* manager_;
  std::shared_ptr<const storage::CommitRecord> base_;
  DirtyPageMap dirty_;
  TxnTableMap tables_;
  OpenedRoots opened_;
  absl::flat_hash_map<std::string, std::string> side_map_;
  std::vector<DeferredFkCheck> deferred_;
  uint64_t txn_id_ = 0;
  uint64_t stamp_ = 0;
  CancelFlag token_;
  std::shared_ptr<ReadBudget> budget_;
  uint64_t op_counter_ = 0;
  uint64_t branch_pages_walked_ = 0;
  // The committed branch each branch copy was made from, for the commit's
  // digests (see `BranchDigests`).
  BranchOrigins branch_origins_;
  // Leaves passed and not yet handed to the sealer, and the sealer once a
  // transaction has passed enough of them.
  std::vector<PageId> passed_leaves_;
  std::unique_ptr<LeafSealer> sealer_;
  bool committed_ = false;
  bool catalog_changed_ = false;
  bool force_commit_ = false;
  bool released_ = false;
  State state_ = State::Healthy;
};

}  // namespace dz::txn

#include "txn/write_visit.hpp"
