// Switches that turn the executor's fast roads off, so that tests can check
// that every fast road gives the rows of the general one. All are on in
// production; nothing but tests changes them.
#pragma once

#include <atomic>

namespace dz::sql {

struct SelectRoadSwitches {
  std::atomic<bool> inline_ctes{true};           // folding a single WITH item into its query
  std::atomic<bool> inline_views{true};          // folding a view into the outer SELECT
  std::atomic<bool> recursive_fast_path{true};   // row-by-row recursive terms
  std::atomic<bool> slot_projection{true};       // pass-through and moved-slot projections
  std::atomic<bool> single_column_sorts{true};   // plain and collated one-column sort shapes
  std::atomic<bool> top_k{true};                 // partial selection for ORDER BY ... LIMIT
  std::atomic<bool> ann_topk{true};              // nearest rows from an ANN index (else exact)
};

SelectRoadSwitches& select_road_switches();

}  // namespace dz::sql
