// A cursor over one B+tree in key order, forward or backward. It remembers
// the branches it descended through (pages hold no parent pointers) and
// reads every page through a caller-chosen source; it never writes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "base/result.hpp"
#include "storage/btree/path_entry.hpp"
#include "storage/error.hpp"
#include "storage/page/page.hpp"

namespace dz::storage {

// Yields the body of a page for the duration of the walk; `PageOutOfBounds`
// when it cannot supply the id.
using CursorPageSource = std::function<Result<const Page*, StorageError>(PageId)>;

struct Cursor {
  TreePath path;
  PageId leaf = 0;
  uint16_t index = 0;
  bool valid = false;

  // At the first entry whose key is not below `key`, or exhausted.
  static Result<Cursor, StorageError> seek(const CursorPageSource& source, PageId root,
                                           std::span<const uint8_t> key);
  static Result<Cursor, StorageError> seek_first(const CursorPageSource& source, PageId root);
  // At the last entry whose key is below `key`, or exhausted.
  static Result<Cursor, StorageError> seek_before(const CursorPageSource& source, PageId root,
                                                  std::span<const uint8_t> key);
  // To the first entry whose key is not below `key`, for seeks in ascending
  // key order: within the leaf when it reaches `key`, else down from the
  // lowest branch of the path holding a separator above `key`, else from
  // the root. Requires: every key before the cursor's entry is below `key`
  // (an exhausted cursor seeks from the root).
  Result<void, StorageError> seek_onward(const CursorPageSource& source, PageId root, std::span<const uint8_t> key);
  // At the last entry of the tree, or exhausted.
  static Result<Cursor, StorageError> seek_last(const CursorPageSource& source, PageId root);
  Result<bool, StorageError> advance(const CursorPageSource& source);
  Result<bool, StorageError> next_leaf(const CursorPageSource& source);
  // To the previous entry; false (and exhausted) before the first.
  Result<bool, StorageError> retreat(const CursorPageSource& source);
  // To the last cell of the previous leaf; false when there is none. A leaf
  // without cells leaves the cursor invalid with the path kept, so that the
  // caller can move on past it.
  Result<bool, StorageError> prev_leaf(const CursorPageSource& source);

 private:
  enum class Descent : uint8_t { First, Last, Search };
  // Descends from `id` taking child 0, the right child, or the search index
  // for `key`, and stops at the leaf.
  Result<const Page*, StorageError> descend(const CursorPageSource& source, PageId id, Descent how,
                                            std::span<const uint8_t> key);
};

}  // namespace dz::storage
