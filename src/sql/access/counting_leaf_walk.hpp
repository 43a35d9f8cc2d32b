// The leaf walk of a count over a key stretch: where a leaf's cells from
// the cursor on are shown, by their first and last keys, to lie wholly
// inside the stretch, their live entries are counted from the leaf's kind
// bytes instead of being stepped through one by one; the other cells (at
// most the stretch's last leaf, and cells after an overflow value) are
// stepped through as walk_leaves_on steps them. Both count the same
// entries and visit the same cells, so the counters and EXPLAIN ANALYZE
// read alike on either walk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "sql/access/leaf_walk.hpp"
#include "sql/access/scan_source.hpp"
#include "sql/types/sql_error.hpp"
#include "storage/btree/cursor.hpp"
#include "storage/page/leaf_node.hpp"
#include "storage/page/leaf_run.hpp"

namespace dz::sql {

// How far the cells of leaf `b` from `from` (below the cell count `n`)
// are all inside a stretch: `n` when the first and the last are
// (`holds(first, last)`: every key from first to last is inside), else,
// when the stretch ends before `end` (none: not known), up to the first
// cell not below it when every cell from `from` to the one before it is;
// else `from`, nothing shown.
template <class Holds>
size_t inside_run_end(storage::BodyView b, size_t from, size_t n, const Holds& holds,
                      const std::optional<std::span<const uint8_t>>& end) {
  const std::span<const uint8_t> first = storage::leaf_node::read_cell(b, from).key;
  if (holds(first, storage::leaf_node::read_cell(b, n - 1).key)) return n;
  if (!end) return from;
  const size_t past = storage::leaf_node::search(b, *end).index;
  if (past > from && holds(first, storage::leaf_node::read_cell(b, past - 1).key)) return past;
  return from;
}

// Walks in key order from the cell `cursor` stands on, as walk_leaves_on
// with no end test and the flag tested before each leaf: every cell is
// counted in `counted`; a run of cells `holds` shows inside (see
// inside_run_end) adds its live entries to `live` when no read budget
// charges their values; every other live cell goes to `step(key, value)`,
// whose false ends the walk. Requires: every key `holds` is asked about
// lies at or after the walk's start, and `step` answers continue for
// every live cell inside the stretch, so that a run is what the step would
// have counted.
template <class Holds, class Step>
Result<void, SqlError> count_leaves_on(storage::Cursor& cursor, ScanSource& source, ScannedCells& counted,
                                       uint64_t& live, const Holds& holds,
                                       const std::optional<std::span<const uint8_t>>& end, Step&& step) {
  txn::Bytes held;
  auto never_ends = [](std::span<const uint8_t>) { return false; };
  while (cursor.valid) {
    if (source.cancelled()) return fail(SqlError::interrupted());
    const bool charged = source.has_budget();
    const storage::Page* leaf = DZ_TRY(source.page(cursor.leaf, {}));
    storage::BodyView b = leaf->bytes();
    const size_t n = storage::page::cell_count(b);
    size_t i = cursor.index;
    if (!charged && i < n) {
      const storage::leaf_node::LiveRun run =
          storage::leaf_node::live_run(b, i, inside_run_end(b, i, n, holds, end));
      counted.count += run.end - i;
      live += run.live;
      i = run.end;
    }
    for (; i < n; ++i) {
      if (DZ_TRY(walk_one_cell(source, cursor.leaf, leaf, b, i, i + 1 < n, held, charged, counted, never_ends,
                               step)) == CellStep::Stop) {
        cursor.index = static_cast<uint16_t>(i);
        return {};
      }
    }
    DZ_TRY(btree_next_leaf(cursor, source));
  }
  return {};
}

// count_leaves_on over `tree` from the first leaf holding `start`: the live
// entries the runs added; `step` counts the other live cells itself. Every
// cell walked is counted as scanned.
template <class Holds, class Step>
Result<uint64_t, SqlError> count_tree_from(ScanSource& source, std::string_view tree, std::span<const uint8_t> start,
                                           const Holds& holds, const std::optional<std::span<const uint8_t>>& end,
                                           Step&& step) {
  const txn::TableDescriptor d = DZ_TRY(source.resolve(tree));
  ScannedCells counted(source);
  uint64_t in_runs = 0;
  storage::Cursor cursor = DZ_TRY(btree_seek_leaf(source, d.root_page, start));
  DZ_CHECK(count_leaves_on(cursor, source, counted, in_runs, holds, end, std::forward<Step>(step)));
  return in_runs;
}

}  // namespace dz::sql
