#include "storage/page/checked_decode.hpp"

#include "storage/page/leaf_checks.hpp"

namespace dz::storage {

Result<void, StorageError> page_checked_decode(BodyView b, PageId expected) {
  if (page::stored_page_id(b) != expected) {
    return fail(StorageError(StorageErrorKind::DatabaseCorrupted));
  }
  uint16_t type = page::page_type(b);
  if (type == 0 || type > 4) return fail(StorageError::invalid_page_type(type, expected));
  if (type == static_cast<uint16_t>(PageType::Leaf)) {
    if (check_leaf(b, nullptr)) return fail(StorageError(StorageErrorKind::DatabaseCorrupted));
  } else if (type == static_cast<uint16_t>(PageType::Branch)) {
    if (check_branch(b, nullptr)) return fail(StorageError(StorageErrorKind::DatabaseCorrupted));
  }
  return {};
}

}  // namespace dz::storage
