#include "storage/btree/cursor.hpp"

#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"

namespace dz::storage {

Result<const Page*, StorageError> Cursor::descend(const CursorPageSource& source, PageId id, Descent how,
                                                  std::span<const uint8_t> key) {
  for (;;) {
    for (const PathEntry& e : path) {
      if (e.page == id) return fail(StorageError(StorageErrorKind::DatabaseCorrupted));
    }
    const Page* pg = DZ_TRY(source(id));
    BodyView b = pg->bytes();
    uint16_t type = page::page_type(b);
    if (type == static_cast<uint16_t>(PageType::Leaf)) {
      leaf = id;
      return pg;
    }
    if (type != static_cast<uint16_t>(PageType::Branch)) {
      return fail(StorageError::invalid_page_type(type, id));
    }
    size_t index = 0;
    if (how == Descent::Search) index = branch_node::search(b, key);
    if (how == Descent::Last) index = page::cell_count(b);
    path.push_back({id, index});
    id = branch_node::child_at(b, index);
  }
}

Result<Cursor, StorageError> Cursor::seek(const CursorPageSource& source, PageId root,
                                          std::span<const uint8_t> key) {
  Cursor c;
  const Page* pg = DZ_TRY(c.descend(source, root, Descent::Search, key));
  size_t count = page::cell_count(pg->bytes());
  LeafSearch s = leaf_node::search(pg->bytes(), key);
  c.index = static_cast<uint16_t>(s.index);
  c.valid = s.index < count;
  if (!c.valid && count > 0) DZ_TRY(c.next_leaf(source));
  return c;
}

Result<void, StorageError> Cursor::seek_onward(const CursorPageSource& source, PageId root,
                                               std::span<const uint8_t> key) {
  if (valid) {
    const Page* pg = DZ_TRY(source(leaf));
    const BodyView b = pg->bytes();
    const size_t n = page::cell_count(b);
    // Every key before the cursor's entry is below `key`, so an entry not
    // below it is the one sought. Seeks of values that follow one another
    // (an index list of consecutive keys, read after the entries of the one
    // before) mostly end here, on a cell the walk has just read, instead of
    // searching the leaf again.
    if (index < n && page::compare_keys(key, leaf_node::read_cell(b, index).key) <= 0) return {};
    if (n > 0 && page::compare_keys(key, leaf_node::read_cell(b, n - 1).key) <= 0) {
      index = static_cast<uint16_t>(leaf_node::search(b, key).index);
      return {};
    }
    // Every key before the cursor is below `key`, so a branch on the path
    // with a separator above it holds it under the child the search picks.
    while (!path.empty()) {
      const Page* branch = DZ_TRY(source(path.back().page));
      const size_t at = branch_node::search(branch->bytes(), key);
      if (at < page::cell_count(branch->bytes())) {
        path.back().index = at;
        const Page* found = DZ_TRY(descend(source, branch_node::child_at(branch->bytes(), at), Descent::Search, key));
        const size_t count = page::cell_count(found->bytes());
        index = static_cast<uint16_t>(leaf_node::search(found->bytes(), key).index);
        valid = index < count;
        if (!valid && count > 0) DZ_TRY(next_leaf(source));
        return {};
      }
      path.pop_back();
    }
  }
  *this = DZ_TRY(seek(source, root, key));
  return {};
}

Result<Cursor, StorageError> Cursor::seek_first(const CursorPageSource& source, PageId root) {
  Cursor c;
  const Page* pg = DZ_TRY(c.descend(source, root, Descent::First, {}));
  c.index = 0;
  c.valid = page::cell_count(pg->bytes()) > 0;
  return c;
}

Result<bool, StorageError> Cursor::advance(const CursorPageSource& source) {
  if (!valid) return false;
  const Page* pg = DZ_TRY(source(leaf));
  if (index + 1u < page::cell_count(pg->bytes())) {
    ++index;
    return true;
  }
  return next_leaf(source);
}

Result<bool, StorageError> Cursor::next_leaf(const CursorPageSource& source) {
  while (!path.empty()) {
    PathEntry top = path.back();
    path.pop_back();
    const Page* branch = DZ_TRY(source(top.page));
    if (top.index < page::cell_count(branch->bytes())) {
      path.push_back({top.page, top.index + 1});
      PageId child = branch_node::child_at(branch->bytes(), top.index + 1);
      const Page* pg = DZ_TRY(descend(source, child, Descent::First, {}));
      index = 0;
      valid = page::cell_count(pg->bytes()) > 0;
      return valid;
    }
  }
  valid = false;
  return false;
}

Result<Cursor, StorageError> Cursor::seek_before(const CursorPageSource& source, PageId root,
                                                 std::span<const uint8_t> key) {
  Cursor c;
  const Page* pg = DZ_TRY(c.descend(source, root, Descent::Search, key));
  // Every key below the search key lies before the first cell not below it,
  // in this leaf or in the leaves to its left.
  const LeafSearch s = leaf_node::search(pg->bytes(), key);
  if (s.index > 0) {
    c.index = static_cast<uint16_t>(s.index - 1);
    c.valid = true;
    return c;
  }
  c.valid = false;
  DZ_TRY(c.prev_leaf(source));
  return c;
}

Result<Cursor, StorageError> Cursor::seek_last(const CursorPageSource& source, PageId root) {
  Cursor c;
  const Page* pg = DZ_TRY(c.descend(source, root, Descent::Last, {}));
  const size_t count = page::cell_count(pg->bytes());
  c.index = static_cast<uint16_t>(count == 0 ? 0 : count - 1);
  c.valid = count > 0;
  return c;
}

Result<bool, StorageError> Cursor::retreat(const CursorPageSource& source) {
  if (!valid) return false;
  if (index > 0) {
    --index;
    return true;
  }
  return prev_leaf(source);
}

Result<bool, StorageError> Cursor::prev_leaf(const CursorPageSource& source) {
  while (!path.empty()) {
    PathEntry top = path.back();
    path.pop_back();
    if (top.index > 0) {
      const Page* branch = DZ_TRY(source(top.page));
      path.push_back({top.page, top.index - 1});
      PageId child = branch_node::child_at(branch->bytes(), top.index - 1);
      const Page* pg = DZ_TRY(descend(source, child, Descent::Last, {}));
      const size_t count = page::cell_count(pg->bytes());
      index = static_cast<uint16_t>(count == 0 ? 0 : count - 1);
      valid = count > 0;
      return valid;
    }
  }
  valid = false;
  return false;
}

}  // namespace dz::storage
