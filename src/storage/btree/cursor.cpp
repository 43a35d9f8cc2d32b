#include "storage/btree/cursor.hpp"

#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"

namespace dz::storage {

Result<const Page*, StorageError> Cursor::descend(const CursorPageSource& source, PageId id,
                                                  const std::span<const uint8_t>* key) {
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
    size_t index = key != nullptr ? branch_node::search(b, *key) : 0;
    path.push_back({id, index});
    id = branch_node::child_at(b, index);
  }
}

Result<Cursor, StorageError> Cursor::seek(const CursorPageSource& source, PageId root,
                                          std::span<const uint8_t> key) {
  Cursor c;
  const Page* pg = DZ_TRY(c.descend(source, root, &key));
  size_t count = page::cell_count(pg->bytes());
  LeafSearch s = leaf_node::search(pg->bytes(), key);
  c.index = static_cast<uint16_t>(s.index);
  c.valid = s.index < count;
  if (!c.valid && count > 0) DZ_TRY(c.next_leaf(source));
  return c;
}

Result<Cursor, StorageError> Cursor::seek_first(const CursorPageSource& source, PageId root) {
  Cursor c;
  const Page* pg = DZ_TRY(c.descend(source, root, nullptr));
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
      const Page* pg = DZ_TRY(descend(source, child, nullptr));
      index = 0;
      valid = page::cell_count(pg->bytes()) > 0;
      return valid;
    }
  }
  valid = false;
  return false;
}

}  // namespace dz::storage
