// The leaves a read-ahead of points found for its keys, in key order. The
// point reads that follow mostly ask for the same keys in the same order
// (a join's probed rows, an index list's rows): each then goes straight to
// the leaf the read-ahead's descent ended in instead of descending again.
// A snapshot's pages never change, so a plan stays true for its whole life;
// a read it does not answer (another tree, a key out of order or not
// planned) descends as it would without one.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "txn/types.hpp"

namespace dz::txn {

class PlannedLeaves {
 public:
  static constexpr PageId kNoLeaf = std::numeric_limits<PageId>::max();

  // Replaces the plan with `leaves[k]` for `keys[order[k]]` of the tree at
  // `root`, `order` putting the keys in ascending order; a key whose leaf
  // is kNoLeaf is left out.
  void replace(PageId root, std::span<const ByteView> keys, std::span<const size_t> order,
               std::span<const PageId> leaves);

  // The leaf planned for `key` in the tree at `root`, when it is the next
  // planned key not below those asked for before; kNoLeaf otherwise. The
  // keys passed over are not planned for again.
  PageId take(PageId root, ByteView key);

 private:
  PageId root_ = kNoLeaf;
  std::vector<uint8_t> keys_;    // the planned keys, one after another
  std::vector<uint32_t> ends_;   // where each key ends in `keys_`
  std::vector<PageId> leaves_;   // one per key
  size_t next_ = 0;              // the first key not yet passed over
};

}  // namespace dz::txn
