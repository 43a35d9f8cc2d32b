// The pending-free chain: pages freed by commits, tagged with the freeing
// transaction id, kept in an on-disk linked list of pending-free pages until
// a later transaction reuses them. It is also the durable free list. The
// manager caches the decoded chain between commits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "storage/btree/page_allocator.hpp"
#include "storage/io/commit_slot.hpp"
#include "txn/dirty_pages.hpp"
#include "txn/types.hpp"

namespace dz::txn {

inline constexpr size_t kEntriesPerChainPage = 674;
inline constexpr PageId kChainEnd = 0xFFFFFFFF;

struct PendingFreeEntry {
  PageId page = 0;
  uint64_t freeing_id = 0;
  bool operator==(const PendingFreeEntry&) const = default;
};

struct ChainPageRecord {
  std::vector<PendingFreeEntry> entries;
  uint64_t txn_id = 0;
  uint64_t pages_to_end = 0;
  PageId next = kChainEnd;
};

enum class EntryState : uint8_t { Waiting = 0, FormerChainPage = 1 };

struct EntryInfo {
  uint64_t freeing_id = 0;
  uint64_t position = 0;
  PageId chain_page = 0;
  EntryState state = EntryState::Waiting;
};

using FreeKey = std::pair<uint64_t, PageId>;  // (freeing id, page id)

struct CommittedPendingFrees {
  absl::flat_hash_map<PageId, ChainPageRecord, PageIdHash> records;
  absl::flat_hash_map<PageId, EntryInfo, PageIdHash> index;
  std::set<FreeKey> waiting;
  std::set<FreeKey> chain_pages;
  uint64_t txn_id = 0;
  uint64_t waiting_mark = 0;
  uint64_t chain_page_mark = 0;
  PageId head = kChainEnd;
  uint32_t high_water_mark = 0;

  std::vector<PageId> chain_page_ids() const;
  bool describes(const storage::CommitRecord& base) const {
    return head == base.pending_free_head && high_water_mark == base.high_water_mark &&
           txn_id == base.txn_id;
  }
};

// Loads a chain page (dirty copy first, else the committed page).
using ChainPageLoader = std::function<Result<storage::PageRef, StorageError>(PageId)>;

// The state that describes `base`: the cached one when it matches, else the
// chain loaded and validated from the file.
Result<std::unique_ptr<CommittedPendingFrees>, StorageError> obtain_pending_frees(
    std::unique_ptr<CommittedPendingFrees> cached, const storage::CommitRecord& base,
    const ChainPageLoader& load);

// For a state just loaded from the file (both marks 0): an allocator
// (next id = the state's high-water mark) holding, head page first and in
// entry order, every entry that neither a snapshot nor either commit slot
// can reach. The commit the state describes (B) is in one slot; a page it
// freed is still in the tree of the commit before, in the other slot, and
// the open falls back to that slot when B's is damaged. So an entry is
// handed out when freed at or before `oldest_reader` and at or before
// `other_slot_txn`, the transaction id of the older commit the other slot
// holds (equal to B's when both slots hold B, as after a backup, a
// compaction or the open's repair of an interrupted commit); none when no
// older commit can be fallen back to, and then at or before B.
// The state stays as loaded: its next commit hands out again what this
// allocator left unused, under the usual rule of one commit's delay.
storage::PageAllocator hand_out_loaded(const CommittedPendingFrees& state, uint64_t oldest_reader,
                                       std::optional<uint64_t> other_slot_txn);

// What the commit needs from the transaction for the pending-free step.
struct PrepareInput {
  storage::PageAllocator* txn_allocator;  // lists and stack taken, next id advanced
  DirtyPageMap* dirty;
  uint64_t txn_id;          // T: the committing transaction's current stamp
  uint64_t base_txn_id;     // B
  PageId base_head;
  uint32_t base_high_water_mark;
  uint64_t oldest_reader;   // O; all ones when no snapshot is registered
};

enum class ChainStrategy : uint8_t { HeadReplacement, HeadMerge, Append, FullRewrite };

struct PrepareOutput {
  ChainStrategy strategy = ChainStrategy::Append;
  PageId new_head = kChainEnd;
  uint64_t horizon = 0;
  PageIdSet reclaimed;
  storage::PageAllocator next_allocator;
  // Full rewrite: the complete new state. Other strategies: the records
  // written and the replaced head page (kChainEnd when none).
  std::unique_ptr<CommittedPendingFrees> full_state;
  std::vector<std::pair<PageId, ChainPageRecord>> new_records;
  PageId replaced_head = kChainEnd;
  uint64_t base_txn_id = 0;
  uint64_t txn_id = 0;
};

Result<PrepareOutput, StorageError> prepare_pending_frees(const CommittedPendingFrees& state,
                                                          const PrepareInput& in);

// Installs the prepared result at publication.
void apply_pending_frees(CommittedPendingFrees& state, PrepareOutput&& out,
                         uint32_t new_high_water_mark);

// Builds chain pages for `entries` over `ids` (see the commit), putting them
// into `dirty`; returns (page id, record) per written page.
std::vector<std::pair<PageId, ChainPageRecord>> write_chain_pages(
    const std::vector<PendingFreeEntry>& entries, const std::vector<PageId>& ids, PageId tail,
    size_t first_min, uint64_t stamp, DirtyPageMap& dirty);

}  // namespace dz::txn
