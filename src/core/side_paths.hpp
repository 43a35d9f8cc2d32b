// Names of the key file and key stores beside a database file (the audit
// log's names are the audit log's own).
#pragma once

#include <string>
#include <string_view>

#include "storage/error.hpp"

namespace dz::core {

inline constexpr std::string_view kKeyFileSuffix = ".vantrel-keys";
inline constexpr std::string_view kAtomStoreSuffix = ".vantrel-atomkeys";
inline constexpr std::string_view kRegionStoreSuffix = ".vantrel-regions";

// The default key file: the database path with ".vantrel-keys" appended.
std::string key_file_path(std::string_view database_path);

enum class KeyStoreKind { Atom, Region };

// The key store beside a key file: a trailing ".vantrel-keys" is replaced
// by the store's suffix, any other name gets the suffix appended to the
// whole path. With the default key file this is the database path plus the
// suffix, so "notes.db" and "notes.dat" never share a store.
std::string key_store_path(std::string_view key_file, KeyStoreKind kind);

// The refusal of a side file found where a new database (or copy) would put
// its own: it belongs to a database that was deleted without it.
storage::StorageError stale_side_file(const char* label, const std::string& path);

}  // namespace dz::core
