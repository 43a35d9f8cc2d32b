// The in-memory nearest-neighbour index of one encrypted region, with the
// unsealed content of every atom it indexes so that hits need no unsealing
// while it lasts. A cache describes the region only as long as two facts
// are unchanged: the database's sealed write counter (every key erasure and
// every write to encrypted rows moves it) and the state of the atom table's
// root page (every commit that touches the table rewrites it, also commits
// made by plain SQL without the engine). A cache is never edited, only
// re-stamped by adding writes, replaced or dropped; only the rows its
// searches unsealed above the index accumulate while it is reused.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/result.hpp"
#include "core/database.hpp"
#include "json/json_value.hpp"
#include "mem/engine/engine_lock_guard.hpp"
#include "mem/engine/engine_shared.hpp"
#include "mem/engine/sealed_cache_slot.hpp"
#include "mem/error/memory_error.hpp"
#include "mem/recall/term_count_cache.hpp"
#include "mem/sealed/sealed_tail_memo.hpp"
#include "vector/ann.hpp"

namespace dz::mem {

// The atom table's root page and that page's generation, as a fresh read
// snapshot sees them.
struct AtomTableState {
  uint32_t root_page = 0;
  uint64_t root_generation = 0;
  bool operator==(const AtomTableState&) const = default;
};

// Key erasures move the key stores' erasure epoch; writes to encrypted rows
// move the count in "mem:shared". A cache made under another pair is stale.
struct SealedWriteCounter {
  uint64_t erasure_epoch = 0;
  uint64_t sealed_writes = 0;
  bool operator==(const SealedWriteCounter&) const = default;
};

SealedWriteCounter read_sealed_write_counter(core::DatabaseHandle& db);

// One indexed atom's unsealed content; wiped when released.
struct CachedAtom {
  std::optional<int64_t> expires_at;
  std::string kind;
  std::string text;
  json::JsonValue payload;
  uint64_t charged_size = 0;  // payload charge + kind and text lengths, saturating
  // The text's keyword counts in its store, once the store counted them.
  mutable CachedTextTerms terms;
  int64_t created_at = 0;
  float score = 0.0f;
  float confidence = 0.0f;
  bool immutable = false;

  CachedAtom();
  CachedAtom(CachedAtom&& o) noexcept;
  CachedAtom& operator=(CachedAtom&&) = default;
  ~CachedAtom();
};

// json_charged_size(payload) + |kind| + |text|, each addition saturating.
uint64_t cached_atom_charge(const json::JsonValue& payload, std::string_view kind, std::string_view text);

// The indexed atoms' content with their keyword counts. Recall holds it
// while it ranks, also after the cache that made it was replaced; its
// atoms never change once built. Their keyword counts are made by the
// first recall that has query text: segmenting every text costs about as
// much as building the index, and a recall by vector alone never reads them.
class SealedAtomStore {
 public:
  std::unordered_map<int64_t, CachedAtom> atoms;

  // The counts, each atom's slice in its `terms`; made now when no recall
  // made them yet (on the pool, in id order). None, and nothing kept, when
  // `cancel` was set. Requires: `atoms` no longer changes.
  const TermCountCache* term_counts(const CancelFlag& cancel) const;

 private:
  mutable std::mutex counting_;
  mutable std::atomic<bool> counted_{false};
  mutable TermCountCache terms_;  // guarded by counting_ until counted_
};

class SealedRegionCache final : public SealedAnnCache {
 public:
  vector::AnnIndex index;
  // The BLAKE3 digest of the stored (encrypted) segment bytes when loaded
  // from a persisted segment; none when built from a scan.
  std::optional<std::array<uint8_t, 32>> segment_digest;
  // Why a persisted segment was refused before this cache was built.
  std::optional<std::string> refusal;
  std::map<std::string, uint32_t, std::less<>> kind_codes;
  std::shared_ptr<SealedAtomStore> store = std::make_shared<SealedAtomStore>();
  std::unordered_set<int64_t> zero_vector_ids;  // cosine regions only
  SealedWriteCounter write_counter;
  AtomTableState table_state;
  // The rows above the index its searches unsealed; searches share the
  // cache read-only and fill this under the memo's own lock.
  mutable SealedTailMemo tail_memo;

  // The atoms it holds the content of: indexed ones and remembered tail
  // rows (an erasure of either empties the holder).
  bool indexes_atom(int64_t atom_id) const override {
    return store->atoms.contains(atom_id) || tail_memo.holds(atom_id);
  }
};

// The concrete cache a slot holds, or null (empty slot, or a foreign cache).
SealedRegionCache* region_cache(SealedCacheSlot& slot);

// Fails with "atom table '{}' is missing" or with the storage error
// (Interrupted when the database's cancel token is set).
Result<AtomTableState, MemoryError> atom_table_snapshot_state(core::DatabaseHandle& db, std::string_view atom_table);
// As `atom_table_snapshot_state`, in the snapshot `read` (whose cancel token
// is polled), for a caller that goes on reading the table there.
Result<AtomTableState, MemoryError> atom_table_state(txn::ReadTxn& read, std::string_view atom_table);

// Atom ids above the index that a search must scan exactly: at most 2,048
// and at most a quarter of the index.
inline constexpr int64_t kMaxSealedTail = 2048;
bool cache_is_reusable(const SealedRegionCache& cache, const SealedWriteCounter& counter, const AtomTableState& now,
                       int64_t high_water);

// Inside the write transaction of an add to an encrypted region, before its
// rows are written (no other commit can land before it): a cache stamped
// with another table state than the committed one was made before a
// statement run without the engine (which does not move the sealed write
// counter) changed the table. It cannot describe the table the add starts
// from, so it is marked stale and the add's re-stamp drops it.
// Requires: the adding write transaction open, slot lock not held.
void retire_sealed_cache_behind_table(core::DatabaseHandle& db, const RegionHandle& region);

// After a write added atoms to an encrypted region (and raised its
// high-water mark): moves the sealed write count on and keeps a cache that
// was current before the write current, so that the new atoms are covered by
// the search's exact tail instead of a rebuild; any other cache is dropped.
// Requires: engine lock held (through `guard`), slot lock not held.
void restamp_sealed_cache_after_add(core::DatabaseHandle& db, const RegionHandle& region, EngineLockGuard& guard);

}  // namespace dz::mem
