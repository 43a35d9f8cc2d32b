#include "mem/engine/engine_shared.hpp"

#include <algorithm>

#include <absl/container/flat_hash_set.h>

#include "mem/engine/region_row.hpp"

namespace dz::mem {

RegionHandle RegionHandle::from(const AttachedRegion& e) {
  RegionHandle h;
  h.atom_table = atom_table_name(e.dim, e.metric, e.encrypted());
  h.embedder = e.embedder;
  h.model_id = e.model_id;
  h.cache_slot = e.cache_slot;
  h.max_atom_id = e.max_atom_id;
  h.region_id = e.region_id;
  h.atom_wrap_key = e.atom_wrap_key;
  h.identity_mac_key = e.identity_mac_key;
  h.dim = e.dim;
  h.metric = e.metric;
  return h;
}

std::optional<RegionHandle> EngineShared::lookup(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(absl::string_view(name.data(), name.size()));
  if (it == table_.end()) return std::nullopt;
  return *it->second.handle;
}

std::shared_ptr<const RegionHandle> EngineShared::lookup_shared(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(absl::string_view(name.data(), name.size()));
  if (it == table_.end()) return nullptr;
  return it->second.handle;
}

std::optional<AttachedRegion> EngineShared::find_attached(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(absl::string_view(name.data(), name.size()));
  if (it == table_.end()) return std::nullopt;
  return it->second.entry;
}

namespace {

std::unique_ptr<DeferredDetach> detached(AttachedRegion entry) {
  auto out = std::make_unique<DeferredDetach>();
  // Outside the table mutex: the slot lock is never taken under it.
  if (entry.cache_slot) out->cache = entry.cache_slot->take();
  out->region_id = entry.region_id;
  out->entry = std::move(entry);
  return out;
}

}  // namespace

std::unique_ptr<DeferredDetach> EngineShared::detach_attached_region(std::string_view name,
                                                                     std::optional<int64_t> require_id) {
  std::optional<AttachedRegion> removed;
  {
    std::lock_guard lock(mu_);
    auto it = table_.find(absl::string_view(name.data(), name.size()));
    if (it == table_.end()) return nullptr;
    if (require_id && it->second.entry.region_id != *require_id) return nullptr;
    // The entry keeps its references until the detach is destroyed, so
    // the handle going here releases none of them for the last time.
    removed = std::move(it->second.entry);
    table_.erase(it);
  }
  return detached(std::move(*removed));
}

std::unique_ptr<DeferredDetach> EngineShared::bind(std::string name, AttachedRegion entry) {
  std::optional<AttachedRegion> replaced;
  auto handle = std::make_shared<const RegionHandle>(RegionHandle::from(entry));
  {
    std::lock_guard lock(mu_);
    auto [it, inserted] = table_.try_emplace(std::move(name), Bound{entry, handle});
    if (!inserted) {
      // Binding the same region again keeps what this engine added before.
      if (it->second.entry.region_id == entry.region_id) {
        entry.max_atom_id_at_bind = std::min(entry.max_atom_id_at_bind, it->second.entry.max_atom_id_at_bind);
      }
      replaced = std::move(it->second.entry);
      it->second = Bound{std::move(entry), std::move(handle)};
    }
  }
  if (!replaced) return nullptr;
  return detached(std::move(*replaced));
}

std::unique_ptr<DeferredDetach> EngineShared::on_region_changed(int64_t region_id) {
  std::optional<AttachedRegion> removed;
  {
    std::lock_guard lock(mu_);
    for (auto it = table_.begin(); it != table_.end(); ++it) {
      if (it->second.entry.region_id != region_id) continue;
      removed = std::move(it->second.entry);
      table_.erase(it);
      break;
    }
  }
  if (!removed) return nullptr;
  return detached(std::move(*removed));
}

std::vector<std::unique_ptr<SealedAnnCache>> EngineShared::on_atoms_erased(std::span<const int64_t> atom_ids) {
  std::vector<int64_t> erased;
  for (int64_t id : atom_ids)
    if (id >= 0) erased.push_back(id);
  if (erased.empty()) return {};
  std::vector<std::shared_ptr<SealedCacheSlot>> slots;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, bound] : table_)
      if (bound.entry.cache_slot) slots.push_back(bound.entry.cache_slot);
  }
  return invalidate_sealed_ann_caches(slots, erased);
}

size_t EngineShared::attached_count() const {
  std::lock_guard lock(mu_);
  return table_.size();
}

std::vector<std::pair<std::string, RegionHandle>> EngineShared::regions_grown(int64_t min_max_atom_id) const {
  std::vector<std::pair<std::string, RegionHandle>> out;
  std::lock_guard lock(mu_);
  for (const auto& [name, bound] : table_) {
    const int64_t now = bound.entry.max_atom_id->load();
    if (now > bound.entry.max_atom_id_at_bind && now >= min_max_atom_id) out.emplace_back(name, *bound.handle);
  }
  return out;
}

std::vector<std::unique_ptr<SealedAnnCache>> invalidate_sealed_ann_caches(
    std::span<const std::shared_ptr<SealedCacheSlot>> slots, std::span<const int64_t> erased_ids) {
  absl::flat_hash_set<int64_t> erased(erased_ids.begin(), erased_ids.end());
  std::vector<std::unique_ptr<SealedAnnCache>> taken;
  for (const auto& slot : slots) {
    std::unique_lock lock(slot->mu);
    if (!slot->cache) continue;
    bool hit = false;
    for (int64_t id : erased) {
      if (slot->cache->indexes_atom(id)) {
        hit = true;
        break;
      }
    }
    if (hit) taken.push_back(std::move(slot->cache));
  }
  return taken;
}

std::shared_ptr<core::RegionObserver> make_region_observer(std::weak_ptr<EngineShared> weak) {
  return std::make_shared<core::RegionObserver>(
      [weak = std::move(weak)](uint64_t region_id) -> std::optional<core::DeferredObject> {
        auto shared = weak.lock();
        if (!shared) return std::nullopt;
        std::unique_ptr<DeferredDetach> removed = shared->on_region_changed(static_cast<int64_t>(region_id));
        if (!removed) return std::nullopt;
        return core::DeferredObject(std::shared_ptr<DeferredDetach>(std::move(removed)));
      });
}

std::shared_ptr<core::AtomObserver> make_atom_observer(std::weak_ptr<EngineShared> weak) {
  return std::make_shared<core::AtomObserver>(
      [weak = std::move(weak)](std::span<const int64_t> atom_ids) -> std::vector<core::DeferredObject> {
        std::vector<core::DeferredObject> out;
        auto shared = weak.lock();
        if (!shared) return out;
        for (auto& cache : shared->on_atoms_erased(atom_ids))
          out.push_back(core::DeferredObject(std::shared_ptr<SealedAnnCache>(std::move(cache))));
        return out;
      });
}

}  // namespace dz::mem
