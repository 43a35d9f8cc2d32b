#include "txn/planned_leaves.hpp"

#include "storage/page/page.hpp"

namespace dz::txn {

void PlannedLeaves::replace(PageId root, std::span<const ByteView> keys, std::span<const size_t> order,
                            std::span<const PageId> leaves) {
  root_ = root;
  keys_.clear();
  ends_.clear();
  leaves_.clear();
  next_ = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    if (leaves[k] == kNoLeaf) continue;
    const ByteView key = keys[order[k]];
    keys_.insert(keys_.end(), key.begin(), key.end());
    ends_.push_back(static_cast<uint32_t>(keys_.size()));
    leaves_.push_back(leaves[k]);
  }
}

PageId PlannedLeaves::take(PageId root, ByteView key) {
  if (root != root_) return kNoLeaf;
  auto planned = [&](size_t k) {
    const size_t begin = k == 0 ? 0 : ends_[k - 1];
    return ByteView(keys_.data() + begin, ends_[k] - begin);
  };
  while (next_ < leaves_.size()) {
    const int c = storage::page::compare_keys(planned(next_), key);
    if (c > 0) return kNoLeaf;
    ++next_;
    if (c == 0) return leaves_[next_ - 1];
  }
  return kNoLeaf;
}

}  // namespace dz::txn
