#include "core/file_naming.hpp"

#include <filesystem>

#include "core/file_ops.hpp"

namespace dz::core {

storage::StorageError naming_file(storage::StorageError error, std::string_view role, const std::string& path) {
  const IoError* io = error.io_error();
  if (!error.is(storage::StorageErrorKind::Io) || io == nullptr || !io->os_code || io->message) return error;
  IoError named = *io;
  named.message = std::string(role) + " " + path + ": " + io->display();
  return storage::StorageError(std::move(named));
}

bool database_file_missing(const storage::StorageError& error, const std::string& path) {
  const IoError* io = error.io_error();
  if (!error.is(storage::StorageErrorKind::Io) || io == nullptr || io->kind != IoErrorKind::NotFound) return false;
  auto type = entry_type(path);
  if (!type || *type != EntryType::Missing) return false;
  std::filesystem::path directory = std::filesystem::path(path).parent_path();
  if (directory.empty()) directory = ".";
  std::error_code ec;
  return std::filesystem::is_directory(directory, ec);
}

}  // namespace dz::core
