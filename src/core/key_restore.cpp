#include "core/key_restore.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include "core/audit/audit_log.hpp"
#include "core/audit/format.hpp"
#include "core/builder.hpp"
#include "core/commit_slots.hpp"
#include "core/existing_file.hpp"
#include "core/file_naming.hpp"
#include "core/file_ops.hpp"
#include "core/side_paths.hpp"
#include "storage/crypto/kdf.hpp"
#include "storage/crypto/key_backup.hpp"
#include "storage/crypto/key_file.hpp"
#include "storage/io/durable_file.hpp"
#include "storage/io/file_header.hpp"

namespace dz::core {

namespace fs = std::filesystem;
using storage::KeyBackupContents;
using storage::StorageError;
using storage::StorageErrorKind;

namespace {

std::atomic<uint64_t> g_restore_temp_counter{0};

Result<storage::KeyBackupRecord, StorageError> read_backup(const std::string& path) {
  auto f = DZ_TRY(about_file(open_regular(path, false), "key backup", path));
  const uint64_t size = DZ_TRY(file_size(f));
  if (size != storage::kKeyBackupSize)
    return fail(StorageError(invalid_data(path + " has incorrect size: expected " +
                                          std::to_string(storage::kKeyBackupSize) + " bytes, found " +
                                          std::to_string(size))));
  storage::KeyBackupRecord record{};
  const size_t n = DZ_TRY(read_some_all(f, record));
  if (n != record.size())
    return fail(StorageError(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer")));
  uint8_t extra = 0;
  if (DZ_TRY(read_some_all(f, std::span(&extra, 1))) != 0)
    return fail(StorageError(invalid_data(path + " changed size while it was being read")));
  return record;
}

// The database file, opened read-write (never created) and locked.
Result<FileDesc, StorageError> open_locked(const std::string& path) {
  auto f = DZ_TRY(open_existing(path, O_RDWR));
  DZ_CHECK(storage::lock_file_exclusive(f.get()));
  return f;
}

Result<storage::FileHeader, StorageError> read_header(const FileDesc& f) {
  storage::HeaderImage image{};
  const size_t n = DZ_TRY(read_at(f, 0, image));
  if (n != image.size())
    return fail(StorageError(IoError::custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer")));
  return storage::FileHeader::decode(image);
}

// A database with sealed commit slots keeps a version-2 audit log: finish
// what an interrupted rotation or upgrade left, then upgrade the live log
// (or make sure no stray generations wait for a new one).
Result<void, StorageError> settle_audit_log(const std::string& database_path, const KeyBackupContents& backup,
                                            uint16_t flags) {
  const fs::path audit_path = audit::audit_log_path(database_path);
  DZ_CHECK(audit::AuditLog::scan_rotation_dir(audit_path, backup.keys.audit_key));
  DZ_CHECK(audit::AuditLog::discard_upgrade_image(audit_path));
  if (DZ_TRY(path_present(audit_path))) {
    auto log = DZ_TRY(audit::AuditLog::load_generations(audit_path, backup.file_id, backup.keys.audit_key,
                                                        audit::AuditSettings{},
                                                        (flags & storage::kKeyFileFlagAuditV2) != 0));
    DZ_TRY(log->upgrade_to_v2());
    return {};
  }
  return audit::audit_leftover_generations_check(audit_path);
}

// Replaces the key file through a temporary sibling and one rename. Before
// the rename the old key file is intact; after it the new one is whole.
// The directory sync's failure comes back as the optional error.
Result<std::optional<IoError>, StorageError> replace_key_file(const std::string& path,
                                                              std::span<const uint8_t> bytes,
                                                              std::optional<mode_t> mode) {
  const std::string temp = path + ".tmp." + std::to_string(::getpid()) + "." +
                           std::to_string(g_restore_temp_counter.fetch_add(1));
  auto written = [&]() -> Result<void, StorageError> {
    auto f = DZ_TRY(create_new(temp, false));
    DZ_CHECK(write_all(f, bytes));
    if (mode) DZ_CHECK(set_mode(f, *mode));
    DZ_CHECK(sync_data(f));
    f.reset();
    DZ_CHECK(rename_path(temp, path));
    return {};
  }();
  if (!written) {
    ::unlink(temp.c_str());
    return fail(std::move(written).error());
  }
  auto synced = sync_parent_directory(path);
  if (!synced) return std::optional<IoError>(std::move(synced).error());
  return std::optional<IoError>();
}

}  // namespace

Result<void, StorageError> restore_key_from_backup(const std::string& backup_path,
                                                   std::span<const uint8_t> backup_passphrase,
                                                   std::span<const uint8_t> new_passphrase,
                                                   const std::string& database_path) {
  DZ_CHECK(refuse_empty_passphrase(new_passphrase));
  const storage::KeyBackupRecord record = DZ_TRY(read_backup(backup_path));
  const KeyBackupContents backup = DZ_TRY(storage::KeyBackup::open(record, backup_passphrase));

  // Refuse a database in use before the slow derivation; the lock is taken
  // again (and kept) once the new key is ready.
  { DZ_TRY(about_file(open_locked(database_path), "database file", database_path)); }

  const std::array<uint8_t, 16> salt = storage::random_salt16();
  const storage::Key32 kek = DZ_TRY(storage::derive_kek(backup.kdf_id == 1, new_passphrase, salt, backup.kdf_param1,
                                                        backup.kdf_param2, backup.kdf_param3));
  const storage::WrappedKey wrapped = storage::wrap_key32(kek, backup.root_key);

  const FileDesc database = DZ_TRY(about_file(open_locked(database_path), "database file", database_path));
  const storage::FileHeader header = DZ_TRY(read_header(database));
  if (header.file_id != backup.file_id) return fail(StorageError(StorageErrorKind::KeyFileMismatch));

  const bool sealed = (backup.flags & storage::kKeyFileFlagRootMac) != 0 || header.sealed_slots_required();
  if (CommitSlots::downgraded(header.slots, sealed)) return fail(StorageError(StorageErrorKind::SlotDowngradeDetected));

  const storage::Tag32 key_check = storage::hmac_sha256_key_over_32(backup.keys.mac_key, backup.keys.data_key);
  if (!CommitSlots::any_matches_key_check(header.slots, key_check, sealed, backup.keys.mac_key))
    return fail(StorageError(StorageErrorKind::KeyFileMismatch));

  uint16_t flags = backup.flags;
  if (CommitSlots::all_seals_verify(header.slots, backup.keys.mac_key) || header.sealed_slots_required())
    flags |= storage::kKeyFileFlagRootMac;
  if ((flags & storage::kKeyFileFlagRootMac) != 0) {
    DZ_CHECK(settle_audit_log(database_path, backup, flags));
    flags |= storage::kKeyFileFlagAuditV2;
  }

  const storage::KeyFile kf =
      DZ_TRY(storage::KeyFile::create_for_root_key(backup.file_id, salt, backup.kdf_id, backup.kdf_param1,
                                                   backup.kdf_param2, backup.kdf_param3, flags, wrapped,
                                                   backup.page_mac_domain, kek, backup.keys.mac_key));

  const std::string kf_path = key_file_path(database_path);
  std::optional<mode_t> mode;
  if (DZ_TRY(path_present(kf_path))) {
    auto existing = DZ_TRY(open_regular(kf_path, false));
    mode = DZ_TRY(file_mode(existing));
  }
  auto directory_error = DZ_TRY(replace_key_file(kf_path, kf.encode(), mode));
  if (directory_error)
    return fail(StorageError::durability_failure_after_operation(kKeyRestoreLabel, std::move(*directory_error)));
  return {};
}

}  // namespace dz::core
