// What a count needs of a stretch of a leaf's cells without reading them
// one at a time: how many are live. A walk that counts entries steps over
// tombstones (not live) and reads an overflow value whole (which may fail
// or move the walk off the leaf), so the stretch a count may take at once
// ends before the first overflow cell.
#pragma once

#include <cstddef>

#include "storage/page/page.hpp"

namespace dz::storage::leaf_node {

struct LiveRun {
  size_t end = 0;   // the first cell not taken: `to`, or the first overflow cell
  size_t live = 0;  // cells before `end` that are not tombstones
};

// The cells from `from` up to `to` (at most the cell count), read as
// read_cell reads their kinds: a kind byte above 2 counts as inline.
LiveRun live_run(BodyView b, size_t from, size_t to);

}  // namespace dz::storage::leaf_node
