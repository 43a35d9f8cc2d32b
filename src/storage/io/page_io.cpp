#include "storage/io/page_io.hpp"

namespace dz::storage::page_io_detail {

StorageError range_error() {
  return StorageError::io_message(IoErrorKind::InvalidInput,
                                  "I/O range exceeds the addressable byte range");
}

Result<uint64_t, StorageError> checked_end(uint64_t offset, uint64_t length) {
  uint64_t end;
  if (__builtin_add_overflow(offset, length, &end) || end > kMaxFileOffset) {
    return fail(range_error());
  }
  return end;
}

}  // namespace dz::storage::page_io_detail
