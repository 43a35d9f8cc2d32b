// B+tree insert: appends of ascending keys without a descent, ordered
// inserts with copy-on-write up the recorded path (kept for the next key
// inside the same leaf), and leaf and branch splits that grow a new root
// when the old one splits.
#include <algorithm>

#include "base/le.hpp"
#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"
#include "storage/page/unsummed_page.hpp"
#include "txn/table_key.hpp"
#include "txn/write_txn.hpp"

namespace dz::txn {

namespace page = storage::page;
namespace leaf_node = storage::leaf_node;
namespace branch_node = storage::branch_node;
using storage::PageType;

namespace {

constexpr size_t kUsable = storage::kUsablePageSpace;
constexpr uint64_t kMaxValue = storage::kMaxValueSize;

StorageError corrupted() { return StorageError(StorageErrorKind::DatabaseCorrupted); }

// The cut point c of a split: both halves fit, as near the middle as possible.
template <class LeftFn, class RightFn>
size_t choose_split(size_t n, size_t scan_end, LeftFn left, RightFn right) {
  size_t half = n / 2;
  auto fits = [&](size_t c) { return left(c) <= kUsable && right(c) <= kUsable; };
  if (half < n && fits(half)) return half;
  std::optional<size_t> below;
  for (size_t c = 1; c < scan_end; ++c) {
    if (!fits(c)) continue;
    if (c >= half) return c;
    below = c;
  }
  return below.value_or(1);
}

Result<void, StorageError> bump_count(TreeMeta& meta) {
  if (meta.entry_count == UINT64_MAX) return fail(corrupted());
  ++meta.entry_count;
  return {};
}

// `meta.delete_path` leads to the leaf that the last delete or in-place
// insert of the tree wrote, through pages this transaction owns (splits,
// appends and range rewrites drop it). A key inside that leaf's key range
// belongs to that leaf: the path moves into `position` and true is
// answered, so the insert needs no descent.
bool take_written_leaf(const DirtyPageMap& dirty, TreeMeta& meta, ByteView key, InsertPosition& position) {
  if (!meta.delete_path) return false;
  auto it = dirty.find(meta.delete_leaf);
  if (it == dirty.end()) return false;
  storage::BodyView b = it->second->bytes();
  const size_t n = page::cell_count(b);
  if (page::page_type(b) != static_cast<uint16_t>(PageType::Leaf) || n == 0 ||
      page::compare_keys(key, leaf_node::read_cell(b, 0).key) < 0 ||
      page::compare_keys(key, leaf_node::read_cell(b, n - 1).key) > 0) {
    return false;
  }
  position.path = std::move(*meta.delete_path);
  position.leaf = meta.delete_leaf;
  meta.delete_path.reset();
  return true;
}

}  // namespace

Result<std::pair<Bytes, PageId>, StorageError> WriteTxn::split_leaf_and_insert(
    PageId leaf, ByteView key, ValueKind kind, ByteView value, bool append_mode) {
  if (append_mode && 9 + key.size() + value.size() <= kUsable) {
    PageId r = DZ_TRY(alloc_.allocate());
    PageHandle right = storage::make_unsummed_page(r, PageType::Leaf, stamp_);
    bool ok = leaf_node::insert_append_direct(right->bytes(), key, kind, value);
    (void)ok;  // an empty page always takes one cell
    dirty_[r] = std::move(right);
    return std::make_pair(Bytes(key.begin(), key.end()), r);
  }
  storage::BodyView b = page(leaf).bytes();
  size_t count = page::cell_count(b);
  std::vector<std::vector<uint8_t>> cells;
  cells.reserve(count + 1);
  for (size_t i = 0; i < count; ++i) cells.push_back(leaf_node::copy_cell(b, i));
  auto key_of = [](const std::vector<uint8_t>& cell) {
    return ByteView(cell.data() + 6, load_u16(cell.data()));
  };
  std::vector<uint8_t> fresh = leaf_node::encode_cell(key, kind, value);
  auto pos = std::lower_bound(cells.begin(), cells.end(), key, [&](const auto& cell, ByteView k) {
    return page::compare_keys(key_of(cell), k) < 0;
  });
  if (pos != cells.end() && page::compare_keys(key_of(*pos), key) == 0) {
    *pos = std::move(fresh);
  } else {
    cells.insert(pos, std::move(fresh));
  }
  const size_t n = cells.size();
  std::vector<size_t> prefix(n + 1, 0);
  for (size_t j = 0; j < n; ++j) prefix[j + 1] = prefix[j] + cells[j].size();
  size_t c = choose_split(
      n, n, [&](size_t c) { return prefix[c] + 2 * c; },
      [&](size_t c) { return prefix[n] - prefix[c] + 2 * (n - c); });
  Bytes separator(key_of(cells[c]).begin(), key_of(cells[c]).end());
  PageId r = DZ_TRY(alloc_.allocate());
  std::vector<std::vector<uint8_t>> right_cells(std::make_move_iterator(cells.begin() + c),
                                                std::make_move_iterator(cells.end()));
  cells.resize(c);
  page::rebuild_cells(writable(leaf).bytes(), cells);
  PageHandle right = storage::make_unsummed_page(r, PageType::Leaf, stamp_);
  page::rebuild_cells(right->bytes(), right_cells);
  dirty_[r] = std::move(right);
  return std::make_pair(std::move(separator), r);
}

Result<PageId, StorageError> WriteTxn::propagate_split(TreePath& path, PageId left, Bytes separator,
                                                       PageId right, TreeMeta& meta,
                                                       bool append_mode) {
  bool pending = true;
  PageId pl = left, pr = right;
  Bytes ps = std::move(separator);
  PageId child = left;
  for (size_t k = path.size(); k-- > 0;) {
    PathEntry& entry = path[k];
    const uint64_t i = entry.index;
    PageId p = DZ_TRY(make_page_writable(entry.page));
    if (!pending) {
      branch_node::set_child_at(writable(p).bytes(), i, child);
      if (append_mode) entry = {p, i};
      child = p;
      continue;
    }
    if (storage::insert_separator(writable(p).bytes(), i, pl, ps, pr)) {
      if (append_mode) entry = {p, i + 1};
      pending = false;
      child = p;
      continue;
    }
    // Split the branch: the cell list with the new separator in place.
    storage::BodyView b = page(p).bytes();
    size_t count = page::cell_count(b);
    std::vector<std::pair<PageId, Bytes>> cells;
    cells.reserve(count + 2);
    PageId right_child = page::link(b);
    for (size_t j = 0; j < count; ++j) {
      storage::BranchCell cell = branch_node::read_cell(b, j);
      if (j == i) {
        cells.emplace_back(pl, ps);
        cells.emplace_back(pr, Bytes(cell.key.begin(), cell.key.end()));
      } else {
        cells.emplace_back(cell.child, Bytes(cell.key.begin(), cell.key.end()));
      }
    }
    if (i >= count) {
      cells.emplace_back(pl, ps);
      right_child = pr;
    }
    const size_t n = cells.size();
    std::vector<size_t> prefix(n + 1, 0);
    for (size_t j = 0; j < n; ++j) prefix[j + 1] = prefix[j] + 6 + cells[j].second.size();
    size_t c = choose_split(
        n, n >= 1 ? n - 1 : 0, [&](size_t c) { return prefix[c] + 2 * c; },
        [&](size_t c) { return prefix[n] - prefix[c + 1] + 2 * (n - c - 1); });
    PageId q = DZ_TRY(alloc_.allocate());
    std::vector<std::vector<uint8_t>> left_cells, right_cells;
    for (size_t j = 0; j < c; ++j) left_cells.push_back(branch_node::encode_cell(cells[j].first, cells[j].second));
    for (size_t j = c + 1; j < n; ++j) right_cells.push_back(branch_node::encode_cell(cells[j].first, cells[j].second));
    storage::BodyMut pb = writable(p).bytes();
    page::rebuild_cells(pb, left_cells);
    page::set_link(pb, cells[c].first);
    PageHandle qpage = storage::make_unsummed_page(q, PageType::Branch, stamp_);
    page::rebuild_cells(qpage->bytes(), right_cells);
    page::set_link(qpage->bytes(), right_child);
    dirty_[q] = std::move(qpage);
    if (append_mode) entry = {q, right_cells.size()};
    pl = p;
    ps = std::move(cells[c].second);
    pr = q;
    child = p;
  }
  if (!pending) return child;
  PageId t = DZ_TRY(alloc_.allocate());
  PageHandle root = storage::make_unsummed_page(t, PageType::Branch, stamp_);
  std::vector<std::vector<uint8_t>> one{branch_node::encode_cell(pl, ps)};
  page::rebuild_cells(root->bytes(), one);
  page::set_link(root->bytes(), pr);
  dirty_[t] = std::move(root);
  ++meta.depth;
  if (append_mode) path.insert(path.begin(), PathEntry{t, 1});
  return t;
}

Result<uint8_t, StorageError> WriteTxn::try_append(TreeMeta& meta, ByteView key, ValueKind kind,
                                                   ByteView value) {
  if (!meta.append_path) return uint8_t{2};
  auto it = dirty_.find(meta.append_leaf);
  if (dirty_.empty() || it == dirty_.end() ||
      page::page_type(it->second->bytes()) != static_cast<uint16_t>(PageType::Leaf)) {
    meta.append_path.reset();
    return uint8_t{2};
  }
  storage::BodyView lb = it->second->bytes();
  size_t count = page::cell_count(lb);
  if (count == 0 || page::compare_keys(key, leaf_node::read_cell(lb, count - 1).key) <= 0) {
    return uint8_t{2};
  }
  TreePath path = std::move(*meta.append_path);
  meta.append_path.reset();
  const PageId leaf = meta.append_leaf;
  PageId w = DZ_TRY(make_page_writable(leaf));
  PageId remembered;
  storage::BodyMut wb = writable(w).bytes();
  if (leaf_node::insert_at(wb, page::cell_count(wb), key, kind, value)) {
    if (w != leaf) {
      PageId child = w;
      for (size_t k = path.size(); k-- > 0;) {
        auto [b, right] = DZ_TRY(set_child_cow(path[k].page, path[k].index, child));
        (void)right;
        path[k].page = b;
        child = b;
      }
      meta.root = child;
    }
    remembered = w;
  } else {
    auto [sep, r] = DZ_TRY(split_leaf_and_insert(w, key, kind, value, true));
    meta.root = DZ_TRY(propagate_split(path, w, std::move(sep), r, meta, true));
    remembered = r;
  }
  DZ_CHECK(bump_count(meta));
  meta.delete_path.reset();
  meta.append_path = std::move(path);
  meta.append_leaf = remembered;
  return uint8_t{1};
}

Result<InsertOutcome, StorageError> WriteTxn::insert_at_path(TreeMeta& meta, ByteView key,
                                                             ValueKind kind, ByteView value,
                                                             TreePath path, uint32_t leaf,
                                                             std::optional<LookupHint> hint) {
  storage::BodyView lb = page(leaf).bytes();
  size_t count = page::cell_count(lb);
  bool found = false;
  size_t index = 0;
  if (hint && hint->leaf == leaf && hint->index < count &&
      page::compare_keys(leaf_node::read_cell(lb, hint->index).key, key) == 0) {
    found = true;
    index = hint->index;
  } else {
    storage::LeafSearch s = leaf_node::search(lb, key);
    found = s.found;
    index = s.index;
  }
  InsertOutcome out;
  out.inserted = !found;
  if (found) {
    storage::LeafCell cell = leaf_node::read_cell(lb, index);
    if (cell.kind == ValueKind::Overflow) {
      if (cell.value.size() < 8) return fail(corrupted());
      out.replaced_chain = true;
      out.chain_head = load_u32(cell.value.data());
    }
  }
  const bool append_at_end = !found && index == count;
  PageId w = DZ_TRY(make_page_writable(leaf));
  storage::BodyMut wb = writable(w).bytes();
  bool fitted = found ? leaf_node::update_at(wb, index, key, kind, value)
                      : leaf_node::insert_at(wb, index, key, kind, value);
  if (fitted) {
    // Keys stored in order mostly come one cell apart: the next put looks
    // there first.
    meta.hint = LookupHint{1, w, static_cast<uint16_t>(index + 1)};
    std::vector<std::pair<PageId, PageId>> renames;
    bool rightmost = true;
    PageId child = w;
    for (size_t k = path.size(); k-- > 0;) {
      auto [b, right] = DZ_TRY(set_child_cow(path[k].page, path[k].index, child));
      if (b != path[k].page) renames.emplace_back(path[k].page, b);
      path[k].page = b;
      child = b;
      rightmost = rightmost && right;
    }
    meta.root = child;
    if (rightmost) {
      meta.delete_path.reset();
      meta.append_path = std::move(path);
      meta.append_leaf = w;
    } else {
      if (w != leaf) renames.emplace_back(leaf, w);
      apply_renames(meta, renames);
      if (meta.append_path && meta.append_leaf == leaf) meta.append_leaf = w;
      // The path now holds this transaction's pages only: the next write
      // inside this leaf's key range starts from it.
      meta.delete_path = std::move(path);
      meta.delete_leaf = w;
    }
    if (!found) DZ_CHECK(bump_count(meta));
    return out;
  }
  meta.append_path.reset();
  meta.delete_path.reset();
  meta.hint = LookupHint{};
  bool append_mode = append_at_end;
  for (const PathEntry& e : path) {
    append_mode = append_mode && e.index == page::cell_count(page(e.page).bytes());
  }
  auto [sep, r] = DZ_TRY(split_leaf_and_insert(w, key, kind, value, append_mode));
  meta.root = DZ_TRY(propagate_split(path, w, std::move(sep), r, meta, append_mode));
  if (append_mode) {
    meta.append_path = std::move(path);
    meta.append_leaf = r;
  }
  if (!found) DZ_CHECK(bump_count(meta));
  return out;
}

Result<std::optional<StoredValue>, StorageError> WriteTxn::insert_or_get_at_path(
    TreeMeta& meta, ByteView key, ValueKind kind, ByteView value, TreePath path, uint32_t leaf) {
  storage::BodyView lb = page(leaf).bytes();
  storage::LeafSearch s = leaf_node::search(lb, key);
  if (s.found) {
    storage::LeafCell cell = leaf_node::read_cell(lb, s.index);
    if (cell.kind != ValueKind::Tombstone) {
      return std::optional<StoredValue>(StoredValue{cell.kind, Bytes(cell.value.begin(), cell.value.end())});
    }
  }
  uint64_t before = meta.entry_count;
  DZ_TRY(insert_at_path(meta, key, kind, value, std::move(path), leaf, std::nullopt));
  // A replaced tombstone counts as a written cell too.
  if (meta.entry_count == before) DZ_CHECK(bump_count(meta));
  return std::optional<StoredValue>();
}

Result<InsertOutcome, StorageError> WriteTxn::insert_prepared(TreeMeta& meta, ByteView key,
                                                              ValueKind kind, ByteView value,
                                                              InsertPosition& position) {
  if (position.append) {
    uint8_t r = DZ_TRY(try_append(meta, key, kind, value));
    if (r != 1) {
      return fail(StorageError::io_message(storage::IoErrorKind::Other,
                                           "staging an inline value preserves the loaded append path"));
    }
    InsertOutcome out;
    out.inserted = true;
    return out;
  }
  std::optional<LookupHint> hint;
  if (position.found.valid == 1) hint = position.found;
  // The insert may copy pages of the path, after which it no longer holds:
  // the position is spent, and its path moves rather than being copied.
  return insert_at_path(meta, key, kind, value, std::move(position.path), position.leaf, hint);
}

Result<uint8_t, StorageError> WriteTxn::insert_at_position(std::string_view table, ByteView key,
                                                           ByteView value,
                                                           InsertPosition& position) {
  DZ_CHECK(gate());
  DZ_CHECK(open_table(table));
  auto [kind, cell] = DZ_TRY(write_overflow_chain(value));
  TreeMeta& meta = tables_.at(table_key(table));
  InsertOutcome r = DZ_TRY(marked(insert_prepared(meta, key, kind, cell, position)));
  if (r.replaced_chain) DZ_CHECK(free_overflow_chain(r.chain_head));
  return uint8_t{r.inserted ? uint8_t{1} : uint8_t{0}};
}

Result<void, StorageError> WriteTxn::check_put_sizes(ByteView key, ByteView value) {
  if (key.size() > storage::kMaxKeySize) {
    return fail(StorageError::key_too_large(key.size(), storage::kMaxKeySize));
  }
  if (value.size() > kMaxValue) return fail(StorageError::value_too_large(value.size(), kMaxValue));
  return {};
}

Result<uint8_t, StorageError> WriteTxn::insert_into(TreeMeta& meta, ByteView key, ByteView value,
                                                    bool value_outside_pages, KeyLocation* located) {
  const bool inline_value = value.size() <= storage::kMaxInlineValueSize;
  if (inline_value) {
    const uint8_t appended = DZ_TRY(marked(try_append(meta, key, ValueKind::Inline, value)));
    if (appended == 1) return uint8_t{1};
  }
  // A read's location holds while nothing was written since: the tree is
  // the one it descended, so the descent would find that same path.
  const bool use_location =
      located != nullptr && located->operations == op_counter_ && located->root == meta.root;
  InsertPosition pos;
  if (!take_written_leaf(dirty_, meta, key, pos)) {
    if (use_location) {
      pos.path = std::move(located->path);
      pos.leaf = located->leaf;
    } else {
      pos.leaf = DZ_TRY(find_leaf_with_path(meta.root, key, pos.path));
    }
  }
  // A hint is checked against the cell before it is used.
  if (use_location && located->leaf == pos.leaf) {
    pos.found = LookupHint{1, pos.leaf, located->cell};
  } else if (meta.hint.valid == 1 && meta.hint.leaf == pos.leaf) {
    pos.found = meta.hint;
  }
  if (located != nullptr) located->operations.reset();
  InsertOutcome r;
  if (inline_value && value_outside_pages) {
    // The insert cannot move the value's bytes: no copy of it first.
    r = DZ_TRY(marked(insert_prepared(meta, key, ValueKind::Inline, value, pos)));
  } else {
    auto [kind, cell] = DZ_TRY(write_overflow_chain(value));
    r = DZ_TRY(marked(insert_prepared(meta, key, kind, cell, pos)));
  }
  if (r.replaced_chain) DZ_CHECK(free_overflow_chain(r.chain_head));
  return uint8_t{r.inserted ? uint8_t{1} : uint8_t{0}};
}

Result<uint8_t, StorageError> WriteTxn::table_insert(std::string_view table, ByteView key,
                                                     ByteView value, bool discard_side_entry,
                                                     KeyLocation* located) {
  DZ_CHECK(gate());
  DZ_CHECK(check_put_sizes(key, value));
  if (discard_side_entry && !side_map_.empty()) side_map_.erase(table_key(table));
  DZ_CHECK(open_table(table));
  const uint8_t result = DZ_TRY(insert_into(tables_.at(table_key(table)), key, value, false, located));
  DZ_CHECK(after_mutation());
  return result;
}

Result<InsertPosition, StorageError> WriteTxn::locate_insert_position(std::string_view table,
                                                                      ByteView key,
                                                                      size_t value_length) {
  DZ_CHECK(gate());
  DZ_CHECK(open_table(table));
  TreeMeta& meta = tables_.at(table_key(table));
  InsertPosition pos;
  if (value_length <= storage::kMaxInlineValueSize && meta.append_path && !dirty_.empty()) {
    auto it = dirty_.find(meta.append_leaf);
    if (it != dirty_.end()) {
      storage::BodyView b = it->second->bytes();
      size_t n = page::cell_count(b);
      if (n > 0 && page::compare_keys(key, leaf_node::read_cell(b, n - 1).key) > 0) {
        pos.append = true;
        return pos;
      }
    }
  }
  pos.leaf = DZ_TRY(find_leaf_with_path(meta.root, key, pos.path));
  return pos;
}

Result<std::optional<StoredValue>, StorageError> WriteTxn::get_with_hint(std::string_view table,
                                                                         InsertPosition& position,
                                                                         ByteView key) {
  using Out = std::optional<StoredValue>;
  if (position.append) return Out();
  DZ_CHECK(open_table(table));
  TreeMeta& meta = tables_.at(table_key(table));
  auto it = dirty_.find(position.leaf);
  if (it == dirty_.end()) return fail(StorageError::page_out_of_bounds(position.leaf));
  storage::BodyView b = it->second->bytes();
  const size_t n = page::cell_count(b);
  auto cmp = [&](size_t i) { return page::compare_keys(key, leaf_node::read_cell(b, i).key); };
  auto bsearch = [&](size_t lo, size_t hi) -> std::optional<size_t> {
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      int c = cmp(mid);
      if (c == 0) return mid;
      if (c > 0) lo = mid + 1; else hi = mid;
    }
    return std::nullopt;
  };
  std::optional<size_t> found;
  const LookupHint& h = meta.hint;
  if (h.valid == 1 && h.leaf == position.leaf && h.index < n && n >= 2) {
    size_t i = h.index;
    int c = cmp(i);
    if (c == 0) {
      found = i;
    } else if (c > 0) {
      if (i + 1 < n) {
        int c1 = cmp(i + 1);
        if (c1 == 0) found = i + 1;
        else if (c1 > 0) found = bsearch(i + 2, n);
      }
    } else if (i > 0) {
      int c0 = cmp(i - 1);
      if (c0 == 0) found = i - 1;
      else if (c0 < 0) found = bsearch(0, i - 1);
    }
  } else {
    storage::LeafSearch s = leaf_node::search(b, key);
    if (s.found) found = s.index;
  }
  meta.hint = LookupHint{found ? 1u : 0u, position.leaf,
                         static_cast<uint16_t>(found ? *found : 0)};
  if (!found) return Out();
  position.found = LookupHint{1, position.leaf, static_cast<uint16_t>(*found)};
  storage::LeafCell cell = leaf_node::read_cell(b, *found);
  return Out(StoredValue{cell.kind, Bytes(cell.value.begin(), cell.value.end())});
}

Result<std::optional<StoredValue>, StorageError> WriteTxn::table_insert_returning_old(
    std::string_view table, ByteView key, ByteView value) {
  using Out = std::optional<StoredValue>;
  DZ_CHECK(gate());
  if (key.size() > storage::kMaxKeySize) {
    return fail(StorageError::key_too_large(key.size(), storage::kMaxKeySize));
  }
  if (value.size() > kMaxValue) return fail(StorageError::value_too_large(value.size(), kMaxValue));
  if (!side_map_.empty()) side_map_.erase(table_key(table));
  DZ_CHECK(open_table(table));
  TreeMeta& meta = tables_.at(table_key(table));
  if (value.size() <= storage::kMaxInlineValueSize) {
    uint8_t r = DZ_TRY(marked(try_append(meta, key, ValueKind::Inline, value)));
    if (r == 1) {
      DZ_CHECK(after_mutation());
      return Out();
    }
  }
  TreePath path;
  uint32_t leaf = DZ_TRY(find_leaf_with_path(meta.root, key, path));
  auto [kind, cell] = DZ_TRY(write_overflow_chain(value));
  Out stored = DZ_TRY(marked(insert_or_get_at_path(meta, key, kind, cell, std::move(path), leaf)));
  if (stored) {
    if (kind == ValueKind::Overflow) DZ_CHECK(free_overflow_chain(load_u32(cell.data())));
    if (stored->kind == ValueKind::Overflow) {
      if (stored->bytes.size() < 8) return fail(corrupted());
      Bytes full = DZ_TRY(marked(read_overflow_value(load_u32(stored->bytes.data()),
                                                     load_u32(stored->bytes.data() + 4))));
      stored->bytes = std::move(full);
    } else {
      DZ_CHECK(marked(charge_budget(budget_.get(), stored->bytes.size())));
    }
    return stored;
  }
  DZ_CHECK(after_mutation());
  return Out();
}

}  // namespace dz::txn
