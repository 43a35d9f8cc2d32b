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

}  // namespace dz::core
