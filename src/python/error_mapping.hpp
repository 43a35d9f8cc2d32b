// Engine errors at the Python boundary: each layer's error becomes a pending
// error of the class its variant's category picks, the message being the
// error's display text unchanged.
#pragma once

#include "python/exceptions.hpp"

namespace dz::storage {
class StorageError;
}

namespace dz::py {

ExceptionCategory storage_error_category(const storage::StorageError& error);
PendingError raise_storage_error(const storage::StorageError& error);

}  // namespace dz::py
