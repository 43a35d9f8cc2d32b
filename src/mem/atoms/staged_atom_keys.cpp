#include "mem/atoms/staged_atom_keys.hpp"

#include <limits>
#include <string>

#include "base/secure.hpp"

namespace dz::mem {

Result<StagedAtomKeys, storage::StorageError> StagedAtomKeys::stage(
    core::DatabaseHandle& db, std::span<const std::pair<int64_t, storage::WrappedKey>> keys) {
  StagedAtomKeys out(db);
  if (keys.empty()) return out;
  auto lock = db.key_stores().lock_atom_store();
  core::AtomStore* store = DZ_TRY(lock.open(true));
  auto slots = DZ_TRY(store->reserve_slots(keys.size()));
  std::vector<core::AtomStore::LiveItem> items;
  items.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i)
    items.push_back(core::AtomStore::LiveItem{slots[i], static_cast<uint64_t>(keys[i].first), keys[i].second});
  auto staged = store->stage_live_batch(items);
  for (auto& item : items) {
    secure_zero(item.wrapped_key.data(), item.wrapped_key.size());
    out.reserved_.emplace_back(item.slot, item.owner);
  }
  if (!staged) return fail(out.release_all(*store, std::move(staged).error()));
  for (size_t i = 0; i < items.size(); ++i) out.bindings_.emplace_back(items[i].slot, staged->generations[i]);
  // The flush reads and syncs only the file, outside the store's lock.
  out.flushed_ = std::async(std::launch::async, [path = store->path(), mac = *db.key_stores().mac_key(),
                                                 batch = std::move(*staged)] {
    return core::AtomStore::confirm_live_batch(path, mac, batch);
  });
  return out;
}

Result<void, storage::StorageError> StagedAtomKeys::finish() {
  if (!flushed_.valid()) return {};
  auto confirmed = flushed_.get();
  auto failed = [&](storage::StorageError error) {
    auto lock = db_->key_stores().lock_atom_store();
    core::AtomStore* store = lock.current();
    return store ? release_all(*store, std::move(error)) : std::move(error);
  };
  if (!confirmed) return fail(failed(std::move(confirmed).error()));
  for (const auto& [slot, generation] : bindings_) {
    if (generation > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return fail(failed(storage::StorageError::region_store_corrupt(
          "atom slot " + std::to_string(slot) + " generation exceeds the database binding range")));
  }
  return {};
}

storage::StorageError StagedAtomKeys::release_all(core::AtomStore& store, storage::StorageError first) const {
  std::string failures;
  for (const auto& [slot, owner] : reserved_) {
    if (auto released = store.release_reserved_slot(slot, owner); !released) {
      if (!failures.empty()) failures += "; ";
      failures += "slot " + std::to_string(slot) + ": " + released.error().display();
    }
  }
  if (failures.empty()) return first;
  return storage::StorageError::region_store_corrupt(first.display() +
                                                     "; additionally failed to clean atom allocations: " + failures);
}

}  // namespace dz::mem
