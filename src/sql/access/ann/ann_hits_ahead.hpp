// The leading hits of an ANN top-k read ahead of their turns, on the thread
// pool: each resident hit's condition tested and its items' cells decoded
// where its turn would write them if every earlier hit were kept. The
// serial walk over the hits then takes each hit's answer in order (its
// charge, its counts, its place among the candidates), so the candidates,
// their order, the charges and the errors are those of reading every hit in
// turn; a hit the read ahead left is read in its turn as always.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/cancel_flag.hpp"
#include "sql/access/ann/ann_item_rows.hpp"
#include "sql/access/ann/ann_residual.hpp"
#include "sql/access/ann/ann_resident_rows.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

// Hits per pool index: enough to outweigh handing one over.
inline constexpr size_t kAnnHitsAheadChunk = 128;

// Rows whose distances one call sums side by side.
inline constexpr size_t kAnnDistanceGroup = 8;

// How the statement takes a vector cell's distance, given its stored floats:
// whether it has one, and the distances of up to eight cells at once (the
// same bits for a cell however cells are grouped), while the vector-wide
// stretches at `next` are fetched toward the cache. Both safe on several
// threads at once.
// `sums_with_norms`, when the metric has a use for the rows' sums of squares
// (`AnnKeptRow::norm`), takes them as given instead of summing them again:
// the same bits.
struct AnnCellDistances {
  std::function<bool(const uint8_t*)> measurable;
  std::function<void(const uint8_t* const rows[kAnnDistanceGroup], const uint8_t* const next[kAnnDistanceGroup],
                     size_t count, double out[kAnnDistanceGroup])>
      sums;
  std::function<void(const uint8_t* const rows[kAnnDistanceGroup], const uint8_t* const next[kAnnDistanceGroup],
                     const double norms[kAnnDistanceGroup], size_t count, double out[kAnnDistanceGroup])>
      sums_with_norms;
};

// A hit read ahead, and, when it was read and its vector has a distance,
// that distance, taken while the row is in the reading thread's cache.
struct AnnHitReadAhead {
  AnnHitAhead read;
  bool measured = false;
  double distance = 0;
};

// Looks up the kept rows of every one of `row_ids` in `rows` into `found`
// (as long), and reads ahead hit i when it has some: its cells into
// `cells[i * item_width ..)`, its answer into `out[i]` (as long as
// `row_ids`). A cancel leaves the hits not yet read to their turns. Fewer
// than two chunks of hits are looked up and all left: the pool would not
// pay.
void read_ann_hits_ahead(const AnnItemRows& items, const AnnResidual& residual, const AnnResidentRows& rows,
                         std::span<const int64_t> row_ids, std::span<std::optional<AnnKeptRow>> found,
                         size_t vector_slot, size_t width, const AnnCellDistances& distances, std::span<Value> cells,
                         size_t item_width, const CancelFlag* cancel, std::vector<AnnHitReadAhead>& out);

// Hits read ahead (Read or Rejected), process-wide: tests see the road ran.
uint64_t ann_hits_read_ahead();

// Whether hits are read ahead. On in production; tests turn it off to
// compare the two.
std::atomic<bool>& ann_hits_ahead_switch();

}  // namespace dz::sql
