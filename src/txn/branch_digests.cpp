#include "txn/branch_digests.hpp"

namespace dz::txn {

namespace {
size_t bytes_of(const BranchChildren& c) { return c.ids.size() * sizeof(uint32_t) + c.digests.size(); }
}  // namespace

void BranchDigests::erase(uint32_t id) {
  auto it = map_.find(id);
  if (it == map_.end()) return;
  bytes_ -= bytes_of(it->second);
  map_.erase(it);
}

void BranchDigests::publish(std::span<const uint32_t> written, std::span<const uint32_t> freed,
                            std::vector<std::pair<uint32_t, BranchChildren>> digested) {
  if (map_.empty() && digested.empty()) return;
  for (uint32_t id : written) erase(id);
  for (uint32_t id : freed) erase(id);
  for (auto& [id, children] : digested) {
    const size_t bytes = bytes_of(children);
    if (bytes_ + bytes > kMaxBytes) continue;
    bytes_ += bytes;
    map_.insert_or_assign(id, std::move(children));
  }
}

}  // namespace dz::txn
