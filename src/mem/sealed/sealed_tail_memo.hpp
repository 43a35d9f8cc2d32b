// The rows above a sealed index that its searches have already unsealed.
// A cache is reused only while the only writes to its region were adds,
// which insert ids above the region's high-water mark, so the live rows at
// or below a mark a search saw stay exactly what that search scanned: a
// later search unseals only the rows above it. Any other write replaces the
// cache, and the memo goes with it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "mem/sealed/sealed_scan.hpp"

namespace dz::mem {

// A search's rows above the index, ascending by id; shared with the memo.
using SealedTail = std::vector<std::shared_ptr<const SealedRow>>;

class SealedTailMemo {
 public:
  // The remembered rows and the id up to which they are every live row
  // above `index_top` (never below `index_top`).
  struct Held {
    SealedTail rows;
    int64_t covered = 0;
  };
  Held held(int64_t index_top) const;

  // Takes the rows a search scanned above `from` (ascending by id), keeping
  // those at or below `upto`, and marks the memo complete up to `upto`.
  // Ignored when another search moved the memo away from `from` meanwhile.
  void extend(int64_t index_top, int64_t from, int64_t upto, std::span<const std::shared_ptr<const SealedRow>> rows);

  // Whether the memo holds the unsealed content of atom `id`.
  bool holds(int64_t id) const;

  // Rows wrapped for the memo: they announce their content to the registry
  // of live zeroizing buffers while they live.
  static std::shared_ptr<const SealedRow> share(SealedRow row);

 private:
  mutable std::mutex mu_;
  SealedTail rows_;      // guarded by mu_
  int64_t covered_ = 0;  // guarded by mu_; below the index top means none
};

}  // namespace dz::mem
