// Restoring a database's key file from a key backup, for a database whose
// passphrase or key file is lost. Works on a database that is not open: the
// file's exclusive lock is taken (and held while the key file is replaced),
// so a database open anywhere is refused with `DatabaseLocked`. Only the key
// file changes, plus, for a database with sealed commit slots, the form of
// its audit log; the pages are never touched.
#pragma once

#include <span>
#include <string>

#include "base/result.hpp"
#include "storage/error.hpp"

namespace dz::core {

inline constexpr const char* kKeyRestoreLabel = "key-file restore";

// Recreates the key file of the database at `database_path` from the backup
// file at `backup_path` (opened with `backup_passphrase`), under
// `new_passphrase`. A failure leaves the old key file in place, except
// `DurabilityFailureAfterOperation`: the new key file is then in place but
// its directory entry was not confirmed durable. Audit-log repairs made
// before a later failure stay.
Result<void, storage::StorageError> restore_key_from_backup(const std::string& backup_path,
                                                            std::span<const uint8_t> backup_passphrase,
                                                            std::span<const uint8_t> new_passphrase,
                                                            const std::string& database_path);

}  // namespace dz::core
