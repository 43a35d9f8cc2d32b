#include "core/key_stores.hpp"

#include <string>

#include "core/side_paths.hpp"

namespace dz::core {

using storage::StorageErrorKind;

namespace {

// Raises the epoch around one erasure, whatever its outcome.
template <class Erase>
auto with_epoch(std::atomic<uint64_t>& epoch, Erase&& erase) {
  epoch.fetch_add(1);
  auto result = erase();
  epoch.fetch_add(1);
  return result;
}

}  // namespace

KeyStores::KeyStores(std::string key_file_path, uint64_t file_id,
                     std::optional<storage::RegionStoreKeys> root_material)
    : atom_path_(key_store_path(key_file_path, KeyStoreKind::Atom)),
      region_path_(key_store_path(key_file_path, KeyStoreKind::Region)),
      file_id_(file_id),
      root_(std::move(root_material)) {}

Result<AtomStore*, StorageError> KeyStores::open_atom_store(bool create) {
  if (atom_store_) return &*atom_store_;
  if (!root_) return fail(StorageError(StorageErrorKind::RegionKeysDisabled));
  auto store = DZ_TRY(AtomStore::open(atom_path_, file_id_, root_->mac_key, create));
  atom_store_.emplace(std::move(store));
  return &*atom_store_;
}

Result<RegionStore*, StorageError> KeyStores::open_region_store(bool create) {
  if (region_store_) return &*region_store_;
  if (!root_) return fail(StorageError(StorageErrorKind::RegionKeysDisabled));
  auto store = DZ_TRY(RegionStore::open(region_path_, file_id_, root_->mac_key, create));
  region_store_.emplace(std::move(store));
  return &*region_store_;
}

Result<AtomStore*, StorageError> KeyStores::AtomStoreLock::open(bool create) {
  return owner_->open_atom_store(create);
}

std::pair<std::unique_lock<std::mutex>, std::unique_lock<std::mutex>> KeyStores::lock_both() {
  std::unique_lock region(region_mu_);
  std::unique_lock atom(atom_mu_);
  return {std::move(region), std::move(atom)};
}

Result<std::pair<uint32_t, uint64_t>, StorageError> KeyStores::store_atom_key(uint64_t atom_id, const WrappedKey& key) {
  std::lock_guard lock(atom_mu_);
  auto* store = DZ_TRY(open_atom_store(true));
  auto slot = DZ_TRY(store->reserve_slot());
  auto generation = store->write_live(slot, atom_id, key);
  if (generation) return std::pair{slot, *generation};
  auto released = store->release_reserved_slot(slot, atom_id);
  if (released) return fail(std::move(generation).error());
  return fail(store_corrupt(generation.error().display() + "; additionally failed to clean atom slot " +
                            std::to_string(slot) + ": " + released.error().display()));
}

Result<std::vector<SlotErasure>, StorageError> KeyStores::tombstone_atom_keys(CallerContext& ctx,
                                                                              std::span<const KeyBinding> bindings,
                                                                              SiblingTombstones* later) {
  if (bindings.empty()) return std::vector<SlotErasure>{};
  DeferredBorrow deferred(ctx.deferred);
  std::vector<int64_t> ids;
  ids.reserve(bindings.size());
  for (const auto& b : bindings) ids.push_back(b.atom_id);
  if (auto pinned = pins_.first_atom_in_use(ids)) return fail(StorageError::atom_in_use(static_cast<uint64_t>(*pinned)));
  auto result = [&]() -> Result<std::vector<SlotErasure>, StorageError> {
    std::lock_guard lock(atom_mu_);
    auto* store = DZ_TRY(open_atom_store(false));
    return with_epoch(epoch_, [&] { return store->tombstone_batch(bindings, later); });
  }();
  for (auto& object : pins_.notify_atom_observers(ids)) deferred.objects().push_back(std::move(object));
  return result;
}

Result<void, StorageError> KeyStores::tombstone_atom_key(CallerContext& ctx, const KeyBinding& binding) {
  DeferredBorrow deferred(ctx.deferred);
  const int64_t id = binding.atom_id;
  if (pins_.first_atom_in_use(std::span(&id, 1))) return fail(StorageError::atom_in_use(static_cast<uint64_t>(id)));
  auto result = [&]() -> Result<void, StorageError> {
    std::lock_guard lock(atom_mu_);
    auto* store = DZ_TRY(open_atom_store(false));
    return with_epoch(epoch_, [&] {
      return store->tombstone_slot(binding.key_slot, static_cast<uint64_t>(binding.atom_id),
                                   static_cast<uint64_t>(binding.key_generation));
    });
  }();
  for (auto& object : pins_.notify_atom_observers(std::span(&id, 1))) deferred.objects().push_back(std::move(object));
  return result;
}

Result<std::vector<SlotResult>, StorageError> KeyStores::read_atom_key_slots(std::span<const uint32_t> slots) {
  if (slots.empty()) return std::vector<SlotResult>{};
  std::lock_guard lock(atom_mu_);
  if (atom_store_) return atom_store_->read_slots(slots);
  if (!root_) return fail(StorageError(StorageErrorKind::RegionKeysDisabled));
  return AtomStore::read_slots_readonly(atom_path_, file_id_, root_->mac_key, slots);
}

Result<std::vector<SlotRecord>, StorageError> KeyStores::read_atom_key_slot_map(std::span<const uint32_t> slots) {
  auto results = [&]() -> Result<std::vector<SlotResult>, StorageError> {
    std::lock_guard lock(atom_mu_);
    if (atom_store_) return atom_store_->read_slots(slots);
    if (!root_) return fail(StorageError(StorageErrorKind::RegionKeysDisabled));
    return AtomStore::read_slots_readonly(atom_path_, file_id_, root_->mac_key, slots);
  }();
  if (!results) return fail(std::move(results).error());
  std::vector<SlotRecord> records;
  records.reserve(results->size());
  for (auto& r : *results) {
    if (!r) return fail(std::move(r).error());
    records.push_back(*r);
  }
  return records;
}

Result<std::pair<uint32_t, uint64_t>, StorageError> KeyStores::store_region_key(uint64_t region_id,
                                                                                const WrappedKey& key) {
  std::lock_guard lock(region_mu_);
  auto* store = DZ_TRY(open_region_store(true));
  return store->store_key(region_id, key);
}

Result<void, StorageError> KeyStores::forget_region_key(CallerContext& ctx, uint32_t slot, uint64_t region_id,
                                                        uint64_t generation) {
  DeferredBorrow deferred(ctx.deferred);
  if (pins_.region_in_use(region_id)) return fail(StorageError::region_in_use(region_id));
  auto result = [&]() -> Result<void, StorageError> {
    std::lock_guard lock(region_mu_);
    auto* store = DZ_TRY(open_region_store(false));
    return with_epoch(epoch_, [&] { return store->tombstone_slot(slot, region_id, generation); });
  }();
  for (auto& object : pins_.notify_region_observers(region_id)) deferred.objects().push_back(std::move(object));
  return result;
}

Result<std::vector<SlotResult>, StorageError> KeyStores::region_slot_inventory(std::span<const uint32_t> slots) {
  if (slots.empty()) return std::vector<SlotResult>{};
  std::lock_guard lock(region_mu_);
  if (region_store_) return region_store_->read_slots(slots);
  if (!root_) return fail(StorageError(StorageErrorKind::RegionKeysDisabled));
  return RegionStore::read_slots_readonly(region_path_, file_id_, root_->mac_key, slots);
}

Result<SlotRecord, StorageError> KeyStores::read_region_slot(uint32_t slot) {
  auto results = DZ_TRY(region_slot_inventory(std::span(&slot, 1)));
  return std::move(results.front());
}

Result<std::vector<LiveRegionSlot>, StorageError> KeyStores::list_region_slots() {
  std::lock_guard lock(region_mu_);
  auto* store = DZ_TRY(open_region_store(false));
  return store->list_live();
}

Result<WrappedKey, StorageError> KeyStores::wrap_region_key(const Key32& region_key) const {
  if (!root_) return fail(StorageError(StorageErrorKind::RegionKeysDisabled));
  return storage::wrap_key32(root_->wrap_key, region_key);
}

Result<Key32, StorageError> KeyStores::unwrap_region_key(const WrappedKey& wrapped) const {
  if (!root_) return fail(StorageError(StorageErrorKind::RegionKeysDisabled));
  return storage::unwrap_key32(root_->wrap_key, wrapped);
}

}  // namespace dz::core
