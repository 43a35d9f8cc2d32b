// The database's two erasable key stores as the handle owns them: opened on
// first use, each behind its own mutex, with the erasure epoch and the pins
// and observers that every erasure consults and notifies. Only a database
// opened with region keys holds the key-store root material; without it
// every operation fails with `RegionKeysDisabled`.
//
// Lock order: pin tables are consulted and released before a store mutex is
// taken; a store mutex is released before observers run; no operation here
// holds both store mutexes (backup and compaction take the region mutex
// first, then the atom mutex).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "core/atom_store.hpp"
#include "core/pins.hpp"
#include "core/region_store.hpp"
#include "core/store_record.hpp"
#include "storage/crypto/keys.hpp"

namespace dz::core {

// The memory engine's side of an erasing call: the deferred-release list to
// which the observers' returned objects are appended.
struct CallerContext {
  DeferredReleaseList& deferred;
};

class KeyStores {
 public:
  KeyStores(std::string key_file_path, uint64_t file_id, std::optional<storage::RegionStoreKeys> root_material);
  KeyStores(const KeyStores&) = delete;
  KeyStores& operator=(const KeyStores&) = delete;

  // Atom keys.
  Result<std::pair<uint32_t, uint64_t>, StorageError> store_atom_key(uint64_t atom_id, const WrappedKey& key);
  // `later`: as AtomStore::tombstone_batch's.
  Result<std::vector<SlotErasure>, StorageError> tombstone_atom_keys(CallerContext& ctx,
                                                                     std::span<const KeyBinding> bindings,
                                                                     SiblingTombstones* later = nullptr);
  // The single-slot erasure of a sealed segment's key.
  Result<void, StorageError> tombstone_atom_key(CallerContext& ctx, const KeyBinding& binding);
  Result<std::vector<SlotResult>, StorageError> read_atom_key_slots(std::span<const uint32_t> slots);
  Result<std::vector<SlotRecord>, StorageError> read_atom_key_slot_map(std::span<const uint32_t> slots);

  // Region keys.
  Result<std::pair<uint32_t, uint64_t>, StorageError> store_region_key(uint64_t region_id, const WrappedKey& key);
  Result<void, StorageError> forget_region_key(CallerContext& ctx, uint32_t slot, uint64_t region_id,
                                               uint64_t generation);
  Result<SlotRecord, StorageError> read_region_slot(uint32_t slot);
  Result<std::vector<SlotResult>, StorageError> region_slot_inventory(std::span<const uint32_t> slots);
  Result<std::vector<LiveRegionSlot>, StorageError> list_region_slots();
  // The caller zeroes the returned key (it wipes itself when released).
  Result<Key32, StorageError> unwrap_region_key(const WrappedKey& wrapped) const;
  // A new region key wrapped under the database's region wrapping key.
  Result<WrappedKey, StorageError> wrap_region_key(const Key32& region_key) const;

  // The atom store under its mutex, for the memory engine's batch insert and
  // its read-only presence tests.
  class AtomStoreLock {
   public:
    // The open store, opened now if needed.
    Result<AtomStore*, StorageError> open(bool create);
    // The open store, if any (never opens it).
    AtomStore* current() { return owner_->atom_store_ ? &*owner_->atom_store_ : nullptr; }

   private:
    friend class KeyStores;
    explicit AtomStoreLock(KeyStores* owner) : owner_(owner), lock_(owner->atom_mu_) {}
    KeyStores* owner_;
    std::unique_lock<std::mutex> lock_;
  };
  AtomStoreLock lock_atom_store() { return AtomStoreLock(this); }
  // Both store mutexes, region first, for whole-database copies.
  std::pair<std::unique_lock<std::mutex>, std::unique_lock<std::mutex>> lock_both();

  // Raised before and after every erasure: odd exactly while one runs.
  uint64_t erasure_epoch() const { return epoch_.load(); }
  bool enabled() const { return root_.has_value(); }
  const std::string& atom_store_path() const { return atom_path_; }
  const std::string& region_store_path() const { return region_path_; }
  uint64_t file_id() const { return file_id_; }
  // The key-store MAC key, when enabled.
  const Key32* mac_key() const { return root_ ? &root_->mac_key : nullptr; }
  PinsAndObservers& pins() { return pins_; }

 private:
  Result<AtomStore*, StorageError> open_atom_store(bool create);
  Result<RegionStore*, StorageError> open_region_store(bool create);

  std::string atom_path_;
  std::string region_path_;
  uint64_t file_id_;
  std::optional<storage::RegionStoreKeys> root_;
  std::mutex region_mu_;
  std::optional<RegionStore> region_store_;
  std::mutex atom_mu_;
  std::optional<AtomStore> atom_store_;
  std::atomic<uint64_t> epoch_{0};
  PinsAndObservers pins_;
};

}  // namespace dz::core
