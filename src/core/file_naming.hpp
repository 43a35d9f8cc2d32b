// Open and create failures that name the file they concern: the system's
// text alone ("No such file or directory") does not tell a missing database
// from a missing key file, nor which file a read-only file system refused.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/result.hpp"
#include "storage/error.hpp"

namespace dz::core {

// A bare system error (an I/O error with an OS code and no text of its own)
// gets "{role} {path}: " before the system's text, its kind and code kept.
// Any other error already says what it is about and is returned unchanged.
storage::StorageError naming_file(storage::StorageError error, std::string_view role, const std::string& path);

// `result` with its error named after the file, as `naming_file` does.
template <class T, class E>
Result<T, storage::StorageError> about_file(Result<T, E> result, std::string_view role, const std::string& path) {
  if (!result) return fail(naming_file(storage::StorageError(std::move(result).error()), role, path));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Whether an open failed because no database file is at `path` while the
// directory meant to hold it exists: the case in which creating one is the
// likely wish. A missing key file or directory is not.
bool database_file_missing(const storage::StorageError& error, const std::string& path);

}  // namespace dz::core
