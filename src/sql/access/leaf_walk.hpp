// The leaf cursor of range-shaped scans and the cell loops they share, in
// key order and in reverse key order. The cursor keeps its descent path and
// climbs it to reach the next (or previous) leaf; it steps over leaves
// without cells, so only the tree's end stops a walk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/le.hpp"
#include "base/result.hpp"
#include "sql/access/scan_source.hpp"
#include "sql/types/sql_error.hpp"
#include "storage/btree/cursor.hpp"
#include "storage/page/leaf_node.hpp"

namespace dz::sql {

// At the first cell whose key is not below `key` in the whole tree, or
// invalid when there is none.
Result<storage::Cursor, storage::StorageError> btree_seek_leaf(ScanSource& source, storage::PageId root,
                                                               std::span<const uint8_t> key);
// Moves `cursor` to the first cell not below `key`, for seeks in ascending
// key order that leave the cursor where the previous walk stopped: within
// the leaf it stands on when that reaches `key`, else down from the lowest
// branch of its path that does (`Cursor::seek_onward`), never from the root
// but for a key past every branch of the path. Requires: every key before
// the cursor's cell is below `key` (a default cursor, invalid, descends).
Result<void, storage::StorageError> btree_seek_onward(storage::Cursor& cursor, ScanSource& source,
                                                      storage::PageId root, std::span<const uint8_t> key);
// To the first cell of the next leaf that has cells; false at the tree's end.
Result<bool, storage::StorageError> btree_next_leaf(storage::Cursor& cursor, ScanSource& source);
// At the last cell whose key is below `key` (none: the tree's last cell),
// or invalid when there is none.
Result<storage::Cursor, storage::StorageError> btree_seek_before(ScanSource& source, storage::PageId root,
                                                                 const std::optional<std::vector<uint8_t>>& key);
// To the last cell of the previous leaf that has cells; false at the tree's
// start.
Result<bool, storage::StorageError> btree_prev_leaf(storage::Cursor& cursor, ScanSource& source);

// The entry's value as a scan hands it on: inline bytes charged to the
// read budget (`charged`: the source has one), or an overflow value read
// whole. `held` keeps overflow bytes.
inline Result<std::span<const uint8_t>, storage::StorageError> leaf_cell_value(ScanSource& source,
                                                                               const storage::LeafCell& cell,
                                                                               txn::Bytes& held, bool charged = true) {
  if (cell.kind == storage::ValueKind::Overflow) {
    if (cell.value.size() < storage::kOverflowRefSize) {
      return fail(storage::StorageError(storage::StorageErrorKind::DatabaseCorrupted));
    }
    held = DZ_TRY(source.overflow(load_u32(cell.value.data()), load_u32(cell.value.data() + 4)));
    return std::span<const uint8_t>(held);
  }
  if (charged) DZ_CHECK(source.charge(cell.value.size()));
  return cell.value;
}

enum class CellTest : uint8_t { Cancel, NoCancel };

enum class CellStep { Next, Stop };

// One cell of a leaf walk, either direction: `ends(key)` true stops before the
// cell is counted; a tombstone is counted and skipped; `step(key, value)` false
// stops. An overflow value's chain may move the source off the leaf, so when
// `more_on_leaf` the leaf is fetched again for the next cell.
template <class Ends, class Step>
Result<CellStep, SqlError> walk_one_cell(ScanSource& source, storage::PageId leaf_id, const storage::Page*& leaf,
                                         storage::BodyView& b, size_t i, bool more_on_leaf, txn::Bytes& held,
                                         bool charged, ScannedCells& counted, Ends& ends, Step& step) {
  const storage::LeafCell cell = storage::leaf_node::read_cell(b, i);
  if (ends(cell.key)) return CellStep::Stop;
  ++counted.count;
  if (cell.kind == storage::ValueKind::Tombstone) return CellStep::Next;
  std::span<const uint8_t> key = cell.key;
  txn::Bytes key_copy;
  if (cell.kind == storage::ValueKind::Overflow) {
    // Reading the chain may move the source off this leaf.
    key_copy.assign(cell.key.begin(), cell.key.end());
    key = key_copy;
  }
  std::span<const uint8_t> value = cell.value;
  if (cell.kind != storage::ValueKind::Inline || charged) {
    value = DZ_TRY(leaf_cell_value(source, cell, held, charged));
  }
  if (!DZ_TRY(step(key, value))) return CellStep::Stop;
  if (cell.kind == storage::ValueKind::Overflow && more_on_leaf) {
    leaf = DZ_TRY(source.page(leaf_id, {}));
    b = leaf->bytes();
  }
  return CellStep::Next;
}

// Walks the tree in key order from the cell `cursor` stands on. For each
// cell: `cancel_per_cell` tests the flag; `ends(key)` true ends the walk
// before the cell is counted; the cell is counted; tombstones are skipped;
// the value is charged or read; `step(key, value)` answers continue (true)
// or stop. `cancel_per_leaf` tests the flag before each leaf. A step error
// is returned as is. The cursor is left on the cell that stopped the walk,
// or invalid at the tree's end.
template <class Ends, class Step>
Result<void, SqlError> walk_leaves_on(storage::Cursor& cursor, ScanSource& source, ScannedCells& counted,
                                      bool cancel_per_cell, bool cancel_per_leaf, Ends&& ends, Step&& step) {
  txn::Bytes held;
  while (cursor.valid) {
    if (cancel_per_leaf && source.cancelled()) return fail(SqlError::interrupted());
    const bool charged = source.has_budget();
    const storage::Page* leaf = DZ_TRY(source.page(cursor.leaf, {}));
    storage::BodyView b = leaf->bytes();
    const size_t n = storage::page::cell_count(b);
    for (size_t i = cursor.index; i < n; ++i) {
      if (cancel_per_cell && source.cancelled()) return fail(SqlError::interrupted());
      if (DZ_TRY(walk_one_cell(source, cursor.leaf, leaf, b, i, i + 1 < n, held, charged, counted, ends, step)) ==
          CellStep::Stop) {
        cursor.index = static_cast<uint16_t>(i);
        return {};
      }
    }
    DZ_TRY(btree_next_leaf(cursor, source));
  }
  return {};
}

// walk_leaves_on from the first cell not below `seek` in the tree of `root`.
template <class Ends, class Step>
Result<void, SqlError> walk_leaves_from(ScanSource& source, storage::PageId root, std::span<const uint8_t> seek,
                                        ScannedCells& counted, bool cancel_per_cell, bool cancel_per_leaf,
                                        Ends&& ends, Step&& step) {
  storage::Cursor cursor = DZ_TRY(btree_seek_leaf(source, root, seek));
  return walk_leaves_on(cursor, source, counted, cancel_per_cell, cancel_per_leaf, std::forward<Ends>(ends),
                        std::forward<Step>(step));
}

// Walks the tree of `root` in reverse key order from the last key below
// `below` (none: from the last key), with the same per-cell steps as
// walk_leaves_from: `ends(key)` true ends the walk before the cell is
// counted.
template <class Ends, class Step>
Result<void, SqlError> walk_leaves_backward(ScanSource& source, storage::PageId root,
                                            const std::optional<std::vector<uint8_t>>& below, ScannedCells& counted,
                                            bool cancel_per_cell, bool cancel_per_leaf, Ends&& ends, Step&& step) {
  storage::Cursor cursor = DZ_TRY(btree_seek_before(source, root, below));
  txn::Bytes held;
  while (cursor.valid) {
    if (cancel_per_leaf && source.cancelled()) return fail(SqlError::interrupted());
    const bool charged = source.has_budget();
    const storage::Page* leaf = DZ_TRY(source.page(cursor.leaf, {}));
    storage::BodyView b = leaf->bytes();
    for (size_t i = size_t{cursor.index} + 1; i-- > 0;) {
      if (cancel_per_cell && source.cancelled()) return fail(SqlError::interrupted());
      if (DZ_TRY(walk_one_cell(source, cursor.leaf, leaf, b, i, i > 0, held, charged, counted, ends, step)) ==
          CellStep::Stop)
        return {};
    }
    DZ_TRY(btree_prev_leaf(cursor, source));
  }
  return {};
}

// The smallest key above every key that starts with `prefix`: the prefix
// with its trailing 0xFF bytes dropped and its last byte raised; none when
// no such key exists (every byte 0xFF, or empty).
std::optional<std::vector<uint8_t>> prefix_successor(std::span<const uint8_t> prefix);

}  // namespace dz::sql
