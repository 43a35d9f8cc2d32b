// One engine's attached-region table: which regions this engine has bound
// to an embedder, with the keys of the encrypted ones. Shared by the
// engine's operations; the database reaches it only through the engine's
// two observers, which hold weak references, so a database never keeps an
// engine alive. Nothing here is persisted: every engine starts empty.
//
// Lock order: the engine lock, the memory write lock, then briefly the
// table mutex; the table mutex is released before a cache slot lock is
// taken and is never held while SQL runs or an embedder is called.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/pins.hpp"
#include "mem/embed/embedder.hpp"
#include "mem/embed/embedding_metric.hpp"
#include "mem/engine/sealed_cache_slot.hpp"
#include "storage/crypto/keys.hpp"

namespace dz::mem {

using storage::Key32;

// A region bound to an embedder in this engine.
struct AttachedRegion {
  std::shared_ptr<Embedder> embedder;
  std::shared_ptr<const std::string> model_id;
  std::shared_ptr<SealedCacheSlot> cache_slot;
  // The highest atom id of the region known to this engine; raised by an
  // atomic maximum after committed writes, never lowered.
  std::shared_ptr<std::atomic<int64_t>> max_atom_id;
  // `max_atom_id` when the region was first bound in this engine: above it,
  // this engine has added atoms to the region.
  int64_t max_atom_id_at_bind = 0;
  int64_t region_id = 0;
  // Encrypted regions only (both present or both absent); wiped with their
  // last reference.
  std::shared_ptr<const Key32> atom_wrap_key;
  std::shared_ptr<const Key32> identity_mac_key;
  uint16_t dim = 0;
  EmbeddingMetric metric = EmbeddingMetric::Cosine;

  bool encrypted() const { return atom_wrap_key != nullptr; }
};

// An operation's own copy of one attachment: keeps working on the values it
// copied until revalidation refuses it. The operation keeps the lowercase
// region name beside it.
struct RegionHandle {
  std::string atom_table;
  std::shared_ptr<Embedder> embedder;
  std::shared_ptr<const std::string> model_id;
  std::shared_ptr<SealedCacheSlot> cache_slot;
  std::shared_ptr<std::atomic<int64_t>> max_atom_id;
  int64_t region_id = 0;
  std::shared_ptr<const Key32> atom_wrap_key;
  std::shared_ptr<const Key32> identity_mac_key;
  uint16_t dim = 0;
  EmbeddingMetric metric = EmbeddingMetric::Cosine;

  bool encrypted() const { return atom_wrap_key != nullptr; }
  static RegionHandle from(const AttachedRegion& entry);
};

// A removed attachment, destroyed after the engine lock is released: its
// sealed cache first, then the entry (and with it, perhaps, the embedder).
struct DeferredDetach {
  std::unique_ptr<SealedAnnCache> cache;
  std::optional<AttachedRegion> entry;
  int64_t region_id = 0;

  ~DeferredDetach() {
    cache.reset();
    entry.reset();
  }
};

class EngineShared {
 public:
  // A copy of the entry of that name (exact bytes), or none.
  std::optional<RegionHandle> lookup(std::string_view name) const;
  // The same handle shared, or null: built once when the entry was bound,
  // so that a read copies one pointer instead of the handle's fields and
  // table name.
  std::shared_ptr<const RegionHandle> lookup_shared(std::string_view name) const;
  // A copy of the entry itself, for comparisons under one hold of the mutex.
  std::optional<AttachedRegion> find_attached(std::string_view name) const;

  // Removes the entry of that name; with `require_id`, only when it still
  // belongs to that region id. The removed entry's cache is taken out of its
  // slot (left empty for other holders of the slot).
  std::unique_ptr<DeferredDetach> detach_attached_region(std::string_view name, std::optional<int64_t> require_id);

  // Enters `entry` under `name`; an entry already there comes back detached.
  std::unique_ptr<DeferredDetach> bind(std::string name, AttachedRegion entry);

  // The observers' work, run on the notifying thread under its engine lock.
  std::unique_ptr<DeferredDetach> on_region_changed(int64_t region_id);
  std::vector<std::unique_ptr<SealedAnnCache>> on_atoms_erased(std::span<const int64_t> atom_ids);

  size_t attached_count() const;

  // The regions this engine has added atoms to since it bound them, whose
  // highest atom id is at least `min_max_atom_id`, by name.
  std::vector<std::pair<std::string, RegionHandle>> regions_grown(int64_t min_max_atom_id) const;

 private:
  // An entry with the handle its readers share.
  struct Bound {
    AttachedRegion entry;
    std::shared_ptr<const RegionHandle> handle;
  };

  mutable std::mutex mu_;
  absl::flat_hash_map<std::string, Bound> table_;  // guarded by mu_
};

// Takes every slot's cache that indexes one of the erased ids out of its
// slot, one slot lock at a time, in slot order.
std::vector<std::unique_ptr<SealedAnnCache>> invalidate_sealed_ann_caches(
    std::span<const std::shared_ptr<SealedCacheSlot>> slots, std::span<const int64_t> erased_ids);

// The closures registered with the database; each holds only a weak
// reference to the engine's shared state.
std::shared_ptr<core::RegionObserver> make_region_observer(std::weak_ptr<EngineShared> shared);
std::shared_ptr<core::AtomObserver> make_atom_observer(std::weak_ptr<EngineShared> shared);

}  // namespace dz::mem
