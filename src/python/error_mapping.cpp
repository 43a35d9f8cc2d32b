#include "python/error_mapping.hpp"

#include "storage/error.hpp"

namespace dz::py {

ExceptionCategory storage_error_category(const storage::StorageError& error) {
  return static_cast<ExceptionCategory>(error.category());
}

PendingError raise_storage_error(const storage::StorageError& error) {
  return raise_with_category(storage_error_category(error), error.display());
}

}  // namespace dz::py
