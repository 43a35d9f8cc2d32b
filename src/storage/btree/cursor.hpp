// A cursor over one B+tree in key order. It remembers the branches it
// descended through (pages hold no parent pointers) and reads every page
// through a caller-chosen source; it never writes.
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
  Result<bool, StorageError> advance(const CursorPageSource& source);
  Result<bool, StorageError> next_leaf(const CursorPageSource& source);

 private:
  // Descends from `id` taking child 0 (or the search index for `key`) and
  // stops at the leaf.
  Result<const Page*, StorageError> descend(const CursorPageSource& source, PageId id,
                                            const std::span<const uint8_t>* key);
};

}  // namespace dz::storage
