#include "sql/access/leaf_walk.hpp"

namespace dz::sql {

namespace {

storage::CursorPageSource page_source(ScanSource& source) {
  return [&source](storage::PageId id) { return source.page(id, {}); };
}

}  // namespace

Result<storage::Cursor, storage::StorageError> btree_seek_leaf(ScanSource& source, storage::PageId root,
                                                               std::span<const uint8_t> key) {
  const storage::CursorPageSource pages = page_source(source);
  storage::Cursor cursor = DZ_TRY(storage::Cursor::seek(pages, root, key));
  // An empty leaf below a branch is not the tree's end: move on.
  while (!cursor.valid && !cursor.path.empty()) DZ_TRY(cursor.next_leaf(pages));
  return cursor;
}

Result<void, storage::StorageError> btree_seek_onward(storage::Cursor& cursor, ScanSource& source,
                                                      storage::PageId root, std::span<const uint8_t> key) {
  const storage::CursorPageSource pages = page_source(source);
  DZ_TRY(cursor.seek_onward(pages, root, key));
  // An empty leaf below a branch is not the tree's end: move on.
  while (!cursor.valid && !cursor.path.empty()) DZ_TRY(cursor.next_leaf(pages));
  return {};
}

Result<bool, storage::StorageError> btree_next_leaf(storage::Cursor& cursor, ScanSource& source) {
  const storage::CursorPageSource pages = page_source(source);
  DZ_TRY(cursor.next_leaf(pages));
  while (!cursor.valid && !cursor.path.empty()) DZ_TRY(cursor.next_leaf(pages));
  return cursor.valid;
}

Result<storage::Cursor, storage::StorageError> btree_seek_before(ScanSource& source, storage::PageId root,
                                                                 const std::optional<std::vector<uint8_t>>& key) {
  const storage::CursorPageSource pages = page_source(source);
  storage::Cursor cursor =
      DZ_TRY(key ? storage::Cursor::seek_before(pages, root, *key) : storage::Cursor::seek_last(pages, root));
  // An empty leaf below a branch is not the tree's start: move on.
  while (!cursor.valid && !cursor.path.empty()) DZ_TRY(cursor.prev_leaf(pages));
  return cursor;
}

Result<bool, storage::StorageError> btree_prev_leaf(storage::Cursor& cursor, ScanSource& source) {
  const storage::CursorPageSource pages = page_source(source);
  DZ_TRY(cursor.prev_leaf(pages));
  while (!cursor.valid && !cursor.path.empty()) DZ_TRY(cursor.prev_leaf(pages));
  return cursor.valid;
}

std::optional<std::vector<uint8_t>> prefix_successor(std::span<const uint8_t> prefix) {
  std::vector<uint8_t> out(prefix.begin(), prefix.end());
  while (!out.empty() && out.back() == 0xFF) out.pop_back();
  if (out.empty()) return std::nullopt;
  ++out.back();
  return out;
}

}  // namespace dz::sql
