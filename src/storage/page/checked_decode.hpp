// The checked decode of a page loaded from the file.
#pragma once

#include "base/result.hpp"
#include "storage/error.hpp"
#include "storage/page/page.hpp"

namespace dz::storage {

// `DatabaseCorrupted` when the stored id differs from `expected` or a leaf or
// branch is structurally unsound; `InvalidPageType` for an unknown type.
Result<void, StorageError> page_checked_decode(BodyView b, PageId expected);

}  // namespace dz::storage
