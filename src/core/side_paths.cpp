#include "core/side_paths.hpp"

namespace dz::core {

std::string key_file_path(std::string_view database_path) {
  return std::string(database_path) + std::string(kKeyFileSuffix);
}

std::string key_store_path(std::string_view key_file, KeyStoreKind kind) {
  const std::string_view suffix = kind == KeyStoreKind::Atom ? kAtomStoreSuffix : kRegionStoreSuffix;
  if (key_file.ends_with(kKeyFileSuffix)) key_file.remove_suffix(kKeyFileSuffix.size());
  return std::string(key_file) + std::string(suffix);
}

storage::StorageError stale_side_file(const char* label, const std::string& path) {
  return storage::StorageError(storage::IoError::custom(
      storage::IoErrorKind::AlreadyExists,
      std::string(label) + " already exists at " + path +
          ", but its database does not. It belongs to a database that was deleted without it; move it aside "
          "to create a new one here."));
}

}  // namespace dz::core
