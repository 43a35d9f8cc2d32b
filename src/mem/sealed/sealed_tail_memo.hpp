// The rows above a sealed index that its searches have already unsealed.
// A cache is reused only while the only writes to its region were adds,
// which insert ids above the region's high-water mark, so the live rows at
// or below a mark a search saw stay exactly what that search scanned: a
// later search unseals only the rows above it. Any other write replaces the
// cache, and the memo goes with it. A row's keyword counts are made once,
// by the first recall with query text that ranks it, and kept with the row:
// a later recall after more adds counts only the texts they added.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/cancel_flag.hpp"
#include "mem/recall/term_count_cache.hpp"
#include "mem/sealed/sealed_scan.hpp"

namespace dz::mem {

// A row above the index as searches share it. While it lives its content
// is visible to the test programs' registry of live buffers; its counts are
// wiped with it.
class TailRow {
 public:
  // The keyword counts of the row's text: its slice of `counts`.
  struct Terms {
    TermCountCache counts;
    CachedTextTerms text;
  };

  explicit TailRow(SealedRow r);
  TailRow(const TailRow&) = delete;
  TailRow& operator=(const TailRow&) = delete;
  ~TailRow();

  // The text's counts, made now when no recall made them yet; none (and
  // nothing kept) when `cancel` was set while segmenting.
  const Terms* terms(const CancelFlag& cancel) const;

  const SealedRow row;

 private:
  mutable std::mutex counting_;
  mutable std::optional<Terms> terms_;  // guarded by counting_
};

// A search's rows above the index, ascending by id; shared with the memo.
using SealedTail = std::vector<std::shared_ptr<const TailRow>>;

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
  void extend(int64_t index_top, int64_t from, int64_t upto, std::span<const std::shared_ptr<const TailRow>> rows);

  // Whether the memo holds the unsealed content of atom `id`.
  bool holds(int64_t id) const;

  static std::shared_ptr<const TailRow> share(SealedRow row);

 private:
  mutable std::mutex mu_;
  SealedTail rows_;      // guarded by mu_
  int64_t covered_ = 0;  // guarded by mu_; below the index top means none
};

}  // namespace dz::mem
