#include "mcp/protocol/in_flight.hpp"

#include <vector>

namespace dz::mcp {

EntryRef InFlightRegistry::register_id(const RequestIdKey& key, bool cancellable) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = entries_.try_emplace(key, nullptr);
  if (!inserted) return nullptr;
  it->second = std::make_shared<InFlightEntry>(cancellable);
  return it->second;
}

void InFlightRegistry::remove_if_owner(const RequestIdKey& key, const EntryRef& entry) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second == entry) entries_.erase(it);
}

void InFlightRegistry::cancel(const RequestIdKey& key) {
  EntryRef entry;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    entry = it->second;
  }
  entry->cancel(true);
}

void InFlightRegistry::cancel_all_in_flight() {
  std::vector<EntryRef> all;
  {
    std::lock_guard lock(mu_);
    all.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) all.push_back(entry);
  }
  for (const EntryRef& entry : all) entry->cancel(false);
}

size_t InFlightRegistry::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool PendingByteBudget::reserve(uint64_t count) {
  std::lock_guard lock(mu_);
  if (count > limit_ || used_ > limit_ - count) return false;
  used_ += count;
  return true;
}

void PendingByteBudget::release(uint64_t count) {
  std::lock_guard lock(mu_);
  used_ = count > used_ ? 0 : used_ - count;
}

uint64_t PendingByteBudget::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

}  // namespace dz::mcp
