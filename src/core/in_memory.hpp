// A database that lives only in memory: a new, empty database made with the
// steps of a file create but without any file, lock or side file. The key
// file image is built (its keys protect the pages as on disk) and never
// written; no audit log is kept.
#pragma once

#include <memory>

#include "base/result.hpp"
#include "core/builder.hpp"
#include "core/database.hpp"

namespace dz::core {

// Uses the builder's passphrase, KDF choice, cache size, sync mode and
// secure-delete setting. Refuses a cache size of 0 (`Io` invalid input) and
// region keys (`RegionKeysRequireFile`: the key stores are files).
Result<std::shared_ptr<DatabaseHandle>, StorageError> create_in_memory(const DatabaseBuilder& builder);

}  // namespace dz::core
