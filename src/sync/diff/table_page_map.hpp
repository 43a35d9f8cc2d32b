// One side's view of its tables for a session: every map of one collection
// reads through one shared read snapshot, so digests and leaves describe
// the database as it was when the session listed its tables, whatever
// commits meanwhile. A peer can only ask for pages it has been shown: the
// reachable set starts at the root and grows by the children of every
// branch whose digest was built; leaves are served once their digest was.
//
// The walks of this side read each page once: a visit gives a page's
// digest and keeps its body for the leaf's entries, and the pages a walk
// is about to visit are read ahead on the thread pool by a reader thread
// of the map, in the order asked for, while the walk works on the pages
// already read. The snapshot's page read checks a page's cells, so the
// walks read them without checking them again. A leaf read ahead whose
// entries can only pass every check has them written in patch form on
// the pool too, so the walk only adds them to its diff.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "storage/error.hpp"
#include "storage/page/leaf_node.hpp"
#include "sync/diff/encoded_diff.hpp"
#include "sync/diff/encoded_leaf.hpp"
#include "sync/diff/snapshot_pages.hpp"
#include "sync/protocol/records.hpp"
#include "sync/transport/sync_transport.hpp"
#include "txn/manager.hpp"
#include "txn/read_txn.hpp"

namespace dz::sync {

using storage::StorageError;

inline constexpr uint64_t kMaxWalkPages = 1000000;
inline constexpr uint64_t kMaxDiffEntries = 1000000;
// The payload limit less the patch header: the counted size of a diff
// (27 + key + value per entry) always fits in one patch.
inline constexpr uint64_t kMaxDiffBytes = 67108841;

class TablePageMap {
 public:
  TablePageMap(std::string name, std::shared_ptr<txn::ReadTxn> snapshot, uint32_t root, Digest28 root_digest,
               bool digests_present);
  // Waits for the reader's current batch, if any.
  ~TablePageMap();
  TablePageMap(const TablePageMap&) = delete;
  TablePageMap& operator=(const TablePageMap&) = delete;

  const std::string& name() const { return name_; }
  uint32_t root() const { return root_; }
  const Digest28& root_digest() const { return root_digest_; }
  bool digests_present() const { return digests_present_; }
  txn::ReadTxn& snapshot() const { return *snapshot_; }

  // Requires: lock not held (each takes it around the sets only).
  bool reachable(uint32_t page);
  bool served(uint32_t page);
  void add_reachable(const std::vector<uint32_t>& pages);
  void add_served(uint32_t page);

  // Queues the bodies of `pages` for the reader, which reads them on the
  // thread pool a batch at a time, in order, and returns at once; they
  // wait for `read_page` (a page already read or queued is not read
  // again). Only the thread walking this map calls these two.
  void read_ahead(std::span<const uint32_t> pages);
  // The body of `page` through the snapshot: one read ahead (waiting for
  // the reader when it is still queued), else read now. `encoded`, when
  // given, receives the leaf's entries if the reader wrote them.
  Result<PageBodyRef, StorageError> read_page(uint32_t page, std::optional<EncodedLeaf>* encoded = nullptr);
  // Pages queued or read ahead and not taken yet.
  size_t held_ahead();
  // Whether the reader writes out the entries of the leaves it reads
  // (on by default; a side that only serves digests never takes them).
  void write_leaves_ahead(bool on) { write_leaves_ = on; }
  // Pages read through this map so far, ahead or not.
  uint64_t pages_read() const { return pages_read_; }

 private:
  std::string name_;
  std::shared_ptr<txn::ReadTxn> snapshot_;
  std::mutex mu_;
  absl::flat_hash_set<uint32_t> reachable_;
  absl::flat_hash_set<uint32_t> served_;
  uint32_t root_;
  Digest28 root_digest_;
  bool digests_present_;
  struct AheadPage {
    PageRead body;
    std::optional<EncodedLeaf> leaf;
  };
  // Requires: ahead_mu_ not held.
  void reader_loop();
  // Reads `pages` on the calling thread and hands them to the walk.
  // Requires: ahead_mu_ not held.
  void read_group(std::span<const uint32_t> pages);

  // The reader's state: pages queued and not read yet (`queued_`, in
  // order, also in `pending_`), and pages read and not taken (`ahead_`).
  std::mutex ahead_mu_;
  std::condition_variable ahead_cv_;
  std::vector<uint32_t> queued_;
  size_t queued_from_ = 0;
  absl::flat_hash_set<uint32_t> pending_;
  absl::flat_hash_map<uint32_t, AheadPage> ahead_;
  bool stopping_ = false;
  bool write_leaves_ = true;  // set before the reader starts
  std::thread reader_;
  uint64_t pages_read_ = 0;
};

// One leaf's entries as its cells hold them: keys and inline values
// borrowed from the page body, the values of overflow chains read in full.
struct LeafEntry {
  std::span<const uint8_t> key;
  std::span<const uint8_t> value;
  uint8_t value_type = 0;  // 0 inline, 1 from an overflow chain, 2 deleted key
};
struct LeafEntries {
  PageBodyRef body;
  std::vector<Bytes> chain_values;
  std::vector<LeafEntry> entries;
};

// A page whose digest was built, with the body it was built from and, for
// a leaf the reader wrote out, its entries.
struct VisitedPage {
  PageDigest digest;
  PageBodyRef body;
  std::optional<EncodedLeaf> encoded;
};

struct CollectedTables {
  uint64_t generation = 0;
  std::vector<std::unique_ptr<TablePageMap>> maps;  // in catalog walk order
};

struct TableDiff {
  EncodedDiff entries;
  uint64_t pages_compared = 0;
  uint64_t subtrees_identical = 0;
  // The longest chain of digest requests each sent only after the answer
  // to the one before it arrived: the round trips the walk waited for.
  uint64_t round_trips = 0;
};

// One read snapshot and one page map per named table.
Result<CollectedTables, StorageError> collect_table_page_map(txn::TxnManager& manager,
                                                             CancelFlag token = CancelFlag());
Result<PageDigest, StorageError> build_page_digest(TablePageMap& map, uint32_t page);
// `build_page_digest` keeping what the read gave.
Result<VisitedPage, StorageError> visit_page(TablePageMap& map, uint32_t page);
Result<LeafEntries, StorageError> read_leaf_entries(TablePageMap& map, uint32_t page);
// `read_leaf_entries` of a leaf just visited, without reading it again.
Result<LeafEntries, StorageError> leaf_entries(TablePageMap& map, VisitedPage&& leaf);
Result<void, StorageError> validate_page_digest(uint32_t page, const PageDigest& digest);
// Appends `batch` after checking the entry, value and counted-size limits;
// `running_size` grows by the batch's counted size (27 + key + value per
// entry).
Result<void, StorageError> append_diff_entries(EncodedDiff& diff, const std::vector<LeafEntry>& batch,
                                               uint64_t& running_size);
// Appends a leaf's entries written by the reader after checking the count
// and size limits, as `append_diff_entries` of its entries would.
Result<void, StorageError> append_encoded_leaf(EncodedDiff& diff, const EncodedLeaf& leaf, uint64_t& running_size);
// Appends a collected subtree of counted size `subtree_size` after checking
// the count and size limits (its entries passed theirs as it was collected).
Result<void, StorageError> append_diff_entries(EncodedDiff& diff, EncodedDiff&& subtree, uint64_t subtree_size,
                                               uint64_t& running_size);
// Every entry of the table in key order.
Result<EncodedDiff, StorageError> collect_all_local_entries(TablePageMap& map, uint32_t root);
// The local entries under every page whose digest differs from the peer's.
Result<TableDiff, StorageError> diff_table_with_peer(TablePageMap& local, SyncTransport& peer, uint32_t peer_root,
                                                     const Digest28& peer_root_digest);

// The refusal text of a peer's table list, if any.
std::optional<std::string> validate_table_list(const std::vector<TableInfo>& tables);
// The first name of at least 2 bytes beginning with "__".
std::optional<std::string> find_reserved_table_name(const std::vector<std::string>& names);
bool is_reserved_table_name(std::string_view name);
// Byte order as unsigned bytes, a prefix first.
bool table_name_less(std::string_view a, std::string_view b);
void sort_tables_by_name(std::vector<TableInfo>& tables);

}  // namespace dz::sync
