// The transaction manager of one open database file: opens or creates the
// file, keeps the current commit record, hands out snapshots and the single
// write transaction, and publishes commits.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "storage/buffer/sieve.hpp"
#include "storage/btree/page_allocator.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/io/commit_slot.hpp"
#include "storage/io/page_io.hpp"
#include "txn/branch_digests.hpp"
#include "txn/clean_digests.hpp"
#include "txn/dirty_pages.hpp"
#include "txn/types.hpp"

namespace dz::storage {
class VerifiedFrames;
}

namespace dz::txn {

class FrameReadAhead;
struct PageWork;
class ReadTxn;
class WriteTxn;
struct CommittedPendingFrees;
struct IntegrityReport;

using storage::CommitRecord;
using storage::Key32;
using storage::PageAllocator;
using storage::PageIo;
using storage::PageRef;
using storage::Tag32;
using storage::VerifiedFrames;

// Table name → descriptor cache shared by every snapshot of one catalog root.
struct NameMap {
  static constexpr size_t kCapacity = 256;
  std::mutex mu;
  absl::flat_hash_map<std::string, TableDescriptor> map;
};

class TxnManager {
 public:
  static Result<std::unique_ptr<TxnManager>, StorageError> open(std::unique_ptr<PageIo> io,
                                                                const Key32& data_key,
                                                                const Key32& mac_key,
                                                                uint32_t page_mac_domain,
                                                                size_t cache_capacity,
                                                                SyncMode sync_mode,
                                                                bool require_sealed);
  static Result<std::unique_ptr<TxnManager>, StorageError> create(
      std::unique_ptr<PageIo> io, const Key32& data_key, const Key32& mac_key,
      uint32_t page_mac_domain, uint64_t file_id, const Tag32& key_check, size_t cache_capacity,
      SyncMode sync_mode);
  ~TxnManager();
  TxnManager(const TxnManager&) = delete;
  TxnManager& operator=(const TxnManager&) = delete;

  // None when `expected` is given and differs from the generation.
  Result<std::optional<WriteTxn>, StorageError> begin_write(
      std::optional<uint64_t> expected = std::nullopt);
  ReadTxn begin_read();

  // Process-wide, starting at 1; none once the id space is used up.
  static std::optional<uint64_t> next_manager_id();

  CommitRecord commit_record() const;
  // A copy of the allocator the next write transaction starts from.
  PageAllocator committed_allocator() const;
  std::shared_ptr<const CommitRecord> current_record() const;
  Result<bool, StorageError> upgrade_legacy_slots();
  Result<void, StorageError> inspect_commit_slots();
  Result<std::vector<NamedTableInfo>, StorageError> list_named_tables();
  Result<void, StorageError> named_table_index(std::string_view name, const CancelFlag* token);
  // A committed page through the buffer pool (verified on a miss).
  Result<PageRef, StorageError> fetch_page(PageId id);
  // The miss half of `fetch_page`: loads the page and pools it, for a
  // caller whose own pool lookup just missed. A copy another reader pooled
  // meanwhile stays pooled; both hold the frame's verified bytes.
  Result<PageRef, StorageError> load_and_pool(PageId id);
  // The stored digest of a clean page of the commit based on `base_txn`:
  // remembered from an earlier commit or read, else through the buffer pool
  // (verified and pooled on a miss). Only the writer calls it.
  Result<std::array<uint8_t, 28>, StorageError> stored_digest(PageId id, uint64_t base_txn);
  // Verifies and decrypts a frame straight from the file.
  Result<std::shared_ptr<Page>, StorageError> read_frame(PageId id);
  // `read_frame` with the page layout checked too: what `fetch_page` loads
  // on a miss. Caches nothing.
  Result<std::shared_ptr<Page>, StorageError> load_page(PageId id);
  // `load_page` (or `read_frame` unless `check_layout`) of every id, their
  // tags computed side by side: `out[i]` receives what the one-by-one call
  // gives for `ids[i]`.
  void load_pages(std::span<const PageId> ids, bool check_layout,
                  std::span<std::optional<Result<std::shared_ptr<Page>, StorageError>>> out);

  uint64_t id() const { return manager_id_; }
  uint64_t generation() const { return generation_.load(); }
  SyncMode sync_mode() const { return sync_mode_; }
  void set_secure_delete(bool on) { secure_delete_ = on; }
  bool secure_delete() const { return secure_delete_; }
  bool sealed_slots_required() const { return sealed_required_; }
  bool poisoned() const { return poisoned_.load(); }
  // Set when the open served the other slot because the one the header
  // named failed its checks while no commit was marked in progress. With
  // syncs that slot was durable before the header named it, so this is
  // damage (or a torn slot of a crash in mode off), never a routine event:
  // the commit it held is not what the open serves.
  struct SlotFallback {
    uint8_t damaged_slot = 0;
    uint64_t served_txn_id = 0;
  };
  std::optional<SlotFallback> slot_fallback() const { return slot_fallback_; }
  bool writer_active() const { return writer_.load() != 0; }
  uint64_t next_txn_id() const { return next_txn_id_.load(); }
  uint64_t scanned_entries() const { return scanned_total_.load(); }
  void add_scanned_entries(uint64_t n) { scanned_total_.fetch_add(n); }
  PageIo& io() { return *io_; }
  const Key32& mac_key() const { return mac_key_; }
  // The oldest transaction id a registered snapshot reads, if any.
  std::optional<uint64_t> oldest_reader() const;
  // Whole-file work; each holds the writer role for its whole run.
  Result<IntegrityReport, StorageError> integrity_check(CancelFlag token = CancelFlag());
  // `target`: an empty file opened for reading and writing.
  Result<void, StorageError> write_backup_copy(PageIo& target);
  Result<void, StorageError> write_compacted_copy(PageIo& target);
  // A frame straight from the file (or from `ahead`, with the work it
  // prepared for the page into `work`): bound, tag, checksum and page id
  // checked.
  Result<std::shared_ptr<Page>, StorageError> read_verified_page(
      PageId id, uint32_t high_water_mark, FrameReadAhead* ahead = nullptr,
      std::unique_ptr<PageWork>* work = nullptr);
  // Seals `body` as the frame of `id` under a fresh IV.
  void encrypt_frame(PageId id, storage::BodyView body,
                     storage::FrameMut frame) const;

  // Takes the writer role for whole-file work; `WriteTransactionActive` when held.
  Result<void, StorageError> acquire_writer();
  void release_writer() { writer_.store(0); }
  // Draws a fresh transaction id (savepoints use this too).
  Result<uint64_t, StorageError> draw_txn_id();

 private:
  friend class ReadTxn;
  friend class WriteTxn;
  friend class CommitRun;
  friend class PageCursorPath;
  friend class ScanReadAhead;

  TxnManager(std::unique_ptr<PageIo> io, const Key32& data_key, const Key32& mac_key,
             uint32_t page_mac_domain, size_t cache_capacity);
  void end_snapshot(uint64_t txn_id);
  // Gives the allocator the pages the last commit left reusable when no
  // commit of this manager has done so yet (right after open).
  // Requires: the writer role held; state_mu_ not held.
  void load_free_pages();

  Key32 data_key_;
  Key32 mac_key_;
  std::mutex staging_mu_;
  std::vector<std::array<uint8_t, storage::kFrameSize>> staging_;
  std::unique_ptr<PageIo> io_;
  uint64_t manager_id_ = 0;
  std::mutex pool_mu_;
  storage::SieveCache cache_;
  // Touched only by the thread holding the writer role.
  CleanDigests clean_digests_;
  BranchDigests branch_digests_;
  std::atomic<uint64_t> next_txn_id_{0};
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> scanned_total_{0};

  // Named-table collision index: built once, read without a lock after.
  std::mutex index_build_mu_;
  std::atomic<bool> index_built_{false};
  absl::flat_hash_map<uint32_t, std::pair<std::string, std::string>> collisions_;

  // Guarded by state_mu_.
  mutable std::mutex state_mu_;
  std::shared_ptr<const CommitRecord> record_;
  std::shared_ptr<NameMap> name_map_;
  uint8_t active_slot_ = 0;
  uint64_t file_length_ = 0;
  std::map<uint64_t, uint64_t> readers_;
  PageAllocator allocator_;
  std::unique_ptr<CommittedPendingFrees> pending_;
  uint64_t erase_marks_[2] = {0, 0};
  std::optional<DirtyPageMap> spare_dirty_;
  uint8_t active_byte_ = 0;

  storage::PageMacState mac_state_;
  uint32_t page_mac_domain_ = 0;
  // The frames whose tags this manager has checked (or sealed), so that a
  // page read again from the file skips its HMAC; under the same keys as
  // the manager for its whole life.
  std::unique_ptr<VerifiedFrames> verified_;

  std::atomic<uint8_t> writer_{0};
  std::atomic<bool> poisoned_{false};
  bool sealed_required_ = false;
  bool secure_delete_ = false;
  SyncMode sync_mode_ = SyncMode::Full;
  std::optional<SlotFallback> slot_fallback_;
  // The transaction id of the older (or the same) commit the slot other
  // than the served one held at open, none when it failed its checks: the
  // pages loaded from the chain are handed out only once that slot cannot
  // reach them either. A newer commit there, which the header never named,
  // is left out: only a commit in mode off, which marks no commit in
  // progress, leaves one when stopped between its slot and its flip, and
  // the first commit after the open writes over it anyway (its slot, and
  // pages past the served commit's high-water mark).
  std::optional<uint64_t> other_slot_txn_;
};

}  // namespace dz::txn
