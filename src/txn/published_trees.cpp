#include "txn/published_trees.hpp"

namespace dz::txn {

std::optional<TableDescriptor> PublishedTrees::find(std::string_view name, uint64_t generation) {
  std::lock_guard lock(mu_);
  const auto it = map_.find(absl::string_view(name.data(), name.size()));
  if (it == map_.end() || it->second.from > generation) return std::nullopt;
  return it->second.descriptor;
}

void PublishedTrees::offer(std::string_view name, uint64_t generation, const TableDescriptor& d) {
  std::lock_guard lock(mu_);
  // A commit announced after this snapshot may have changed the table.
  if (generation < floor_) return;
  const absl::string_view key(name.data(), name.size());
  if (map_.size() >= kCapacity && !map_.contains(key)) return;
  map_.insert_or_assign(key, Entry{d, generation});
}

void PublishedTrees::withdraw(uint64_t generation, const TxnTableMap& tables, const OpenedRoots& opened,
                              bool catalog_changed, bool catalog_root_moved) {
  std::lock_guard lock(mu_);
  floor_ = generation;
  if (catalog_changed) {
    map_.clear();
    return;
  }
  for (const auto& [name, meta] : tables) {
    const auto it = map_.find(name);
    if (it == map_.end()) continue;
    // As a lookup would now answer: the root, depth and count the commit
    // wrote (in the record's named entry or the catalog cell); a catalog
    // cell rewritten by a moved catalog tree is decoded afresh.
    TableDescriptor& d = it->second.descriptor;
    const auto was = opened.find(name);
    const bool moved = was == opened.end() || was->second.first != meta.root || was->second.second != meta.depth;
    if (moved && catalog_root_moved) d.second_field = 0;
    d.root_page = meta.root;
    d.depth = meta.depth;
    d.entry_count = meta.entry_count;
    it->second.from = UINT64_MAX;
  }
}

void PublishedTrees::publish(uint64_t generation, const TxnTableMap& tables) {
  std::lock_guard lock(mu_);
  for (const auto& [name, meta] : tables) {
    const auto it = map_.find(name);
    if (it != map_.end() && it->second.from == UINT64_MAX) it->second.from = generation;
  }
}

}  // namespace dz::txn
