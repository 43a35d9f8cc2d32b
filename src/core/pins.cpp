#include "core/pins.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace dz::core {

DeferredBorrow::DeferredBorrow(DeferredReleaseList& list) : list_(list) {
  if (list.lent_) {
    std::fputs("deferred-release list used re-entrantly\n", stderr);
    std::abort();
  }
  list.lent_ = true;
}

void FlatUseTable::add(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(counts_.begin(), counts_.end(), [&](const Count& c) { return c.id == id; });
  if (it == counts_.end()) {
    counts_.push_back(Count{id, 1});
  } else {
    ++it->count;
  }
}

void FlatUseTable::remove(uint64_t id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(counts_.begin(), counts_.end(), [&](const Count& c) { return c.id == id; });
  if (it == counts_.end() || --it->count != 0) return;
  *it = counts_.back();
  counts_.pop_back();
}

bool FlatUseTable::contains(uint64_t id) const {
  std::lock_guard lock(mu_);
  return std::any_of(counts_.begin(), counts_.end(), [&](const Count& c) { return c.id == id; });
}

void RegionPin::release() {
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->unpin_region(region_id_);
}

AtomPinGuard::~AtomPinGuard() {
  if (owner_ != nullptr) owner_->unpin_atoms(ids_);
}

RegionPin PinsAndObservers::pin_region(uint64_t region_id) {
  regions_.add(region_id);
  return RegionPin(this, region_id);
}

void PinsAndObservers::unpin_region(uint64_t region_id) { regions_.remove(region_id); }

AtomPinGuard PinsAndObservers::pin_atoms(std::span<const int64_t> atom_ids) {
  atoms_.add(atom_ids);
  return AtomPinGuard(this, std::vector<int64_t>(atom_ids.begin(), atom_ids.end()));
}

std::vector<DeferredObject> PinsAndObservers::notify_region_observers(uint64_t region_id) {
  std::vector<DeferredObject> out;
  for (const auto& observer : region_observers_.live())
    if (auto object = (*observer)(region_id)) out.push_back(std::move(*object));
  return out;
}

std::vector<DeferredObject> PinsAndObservers::notify_atom_observers(std::span<const int64_t> atom_ids) {
  std::vector<DeferredObject> out;
  for (const auto& observer : atom_observers_.live())
    for (auto& object : (*observer)(atom_ids)) out.push_back(std::move(object));
  return out;
}

}  // namespace dz::core
