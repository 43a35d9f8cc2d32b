// Backup and compaction: a complete, openable copy of an open database at a
// new path. The transaction manager writes the pages; this adds the key file
// (byte for byte, so the same passphrase opens the copy), the key stores the
// source has, and an audit event in the source's log. The source stays open
// and usable throughout; until the copy is finished and its directory
// entries are durable, every file made for it is removed on failure.
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "core/audit/audit_log.hpp"
#include "core/audit/format.hpp"
#include "core/database.hpp"
#include "core/file_naming.hpp"
#include "core/file_ops.hpp"
#include "core/removal_list.hpp"
#include "core/side_paths.hpp"
#include "storage/io/durable_file.hpp"
#include "storage/io/mmap_io.hpp"

namespace dz::core {

namespace fs = std::filesystem;

namespace {

struct CopyOperation {
  const char* label;
  const char* noun;  // what the refusal of an existing target calls the copy
  AuditEvent event;
  Result<void, StorageError> (txn::TxnManager::*write_pages)(storage::PageIo&);
};

constexpr CopyOperation kBackup{"database backup", "backup", AuditEvent::BackupCreated,
                                &txn::TxnManager::write_backup_copy};
constexpr CopyOperation kCompaction{"database compaction", "compacted copy", AuditEvent::CompactionPerformed,
                                    &txn::TxnManager::write_compacted_copy};

// The files that make up the new database besides the database file.
struct TargetPaths {
  explicit TargetPaths(const std::string& target)
      : database(target),
        key_file(core::key_file_path(target)),
        region_store(key_store_path(key_file, KeyStoreKind::Region)),
        atom_store(key_store_path(key_file, KeyStoreKind::Atom)),
        audit_log(audit::audit_log_path(target)) {}
  std::string database;
  std::string key_file;
  std::string region_store;
  std::string atom_store;
  fs::path audit_log;
};

// Checked before the side files: when the target is a database (this one
// or another), its key file is no orphan, and the side-file refusal would
// advise moving a live database's key file away.
Result<void, StorageError> refuse_existing_target(const CopyOperation& op, const std::string& target) {
  if (!DZ_TRY(path_present(target))) return {};
  return fail(StorageError(IoError::custom(IoErrorKind::AlreadyExists,
                                           target + " already exists; a " + op.noun +
                                               " is never written over an existing file, so nothing was written")));
}

Result<void, StorageError> refuse_present(const char* label, const std::string& path) {
  if (DZ_TRY(path_present(path))) return fail(stale_side_file(label, path));
  return {};
}

// A log left by a deleted database at the target would chain the copy's
// events onto foreign ones, or be taken over by it.
Result<void, StorageError> refuse_audit_side_files(const fs::path& audit_log) {
  DZ_CHECK(refuse_present("audit log", audit_log.string()));
  DZ_CHECK(refuse_present("audit rotation journal", audit::rotation_work_path(audit_log).string()));
  DZ_CHECK(refuse_present("audit upgrade image", audit::upgrade_image_path(audit_log).string()));
  return audit::audit_leftover_generations_check(audit_log);
}

// A new key file holding exactly the source's bytes, with the source key
// file's permission bits. A half-written one is removed here: it is
// recorded for removal only once complete.
Result<void, StorageError> write_key_file(const std::string& source_key_file, const std::string& path,
                                          const storage::KeyFileImage& image) {
  mode_t mode = 0;
  {
    auto source = DZ_TRY(open_regular(source_key_file, false));
    mode = DZ_TRY(file_mode(source));
  }
  auto file = DZ_TRY(create_new(path, false));
  auto written = [&]() -> IoResult<void> {
    DZ_CHECK(write_all(file, image));
    DZ_CHECK(set_mode(file, mode));
    return sync_all(file);
  }();
  if (!written) {
    file.reset();
    ::unlink(path.c_str());
    return fail(StorageError(std::move(written).error()));
  }
  return {};
}

// Copies the key stores the source has, under both store mutexes (region
// first) so that no key is written or erased halfway through the copy.
Result<void, StorageError> copy_key_stores(KeyStores& stores, const TargetPaths& target, RemovalList& created) {
  auto locks = stores.lock_both();
  const std::pair<const std::string*, const std::string*> copies[] = {
      {&stores.region_store_path(), &target.region_store},
      {&stores.atom_store_path(), &target.atom_store},
  };
  for (const auto& [from, to] : copies) {
    if (!DZ_TRY(path_present(*from))) continue;
    DZ_CHECK(storage::copy_file_durable(*from, *to));
    created.record(*to);
  }
  return {};
}

Result<void, StorageError> write_copy(DatabaseHandle& db, const CopyOperation& op, const std::string& target) {
  if (db.key_file_path().empty())
    return fail(StorageError(
        IoError::custom(IoErrorKind::Unsupported, "an in-memory database has no key file to copy with it")));
  const TargetPaths paths(target);
  DZ_CHECK(refuse_existing_target(op, paths.database));
  DZ_CHECK(refuse_present("key file", paths.key_file));
  DZ_CHECK(refuse_present("region key store", paths.region_store));
  DZ_CHECK(refuse_present("atom key store", paths.atom_store));
  DZ_CHECK(refuse_audit_side_files(paths.audit_log));

  RemovalList created;
  {
    std::lock_guard engine(db.engine_lock());
    std::lock_guard maintenance(db.maintenance_lock());
    const storage::KeyFile key_file = DZ_TRY(db.read_key_file());

    auto file = DZ_TRY(about_file(create_new(paths.database, true), "database file", paths.database));
    created.record(paths.database);
    DZ_CHECK(storage::lock_file_exclusive(file.get()));
    auto pages = DZ_TRY(storage::MmapIo::open(std::move(file)));
    DZ_CHECK((db.manager().*op.write_pages)(*pages));

    DZ_CHECK(write_key_file(db.key_file_path(), paths.key_file, key_file.encode()));
    created.record(paths.key_file);
    DZ_CHECK(copy_key_stores(db.key_stores(), paths, created));
    DZ_CHECK(sync_parent_directory(paths.database));
    // Another process may have started an audit log here meanwhile.
    DZ_CHECK(refuse_audit_side_files(paths.audit_log));
    pages.reset();
  }
  created.disarm();

  auto audited = db.append_audit_path(op.event, target);
  if (!audited) return fail(StorageError::audit_failure_after_operation(op.label, std::move(audited).error()));
  return {};
}

}  // namespace

Result<void, StorageError> DatabaseHandle::backup(const std::string& target) {
  return write_copy(*this, kBackup, target);
}

Result<void, StorageError> DatabaseHandle::compact(const std::string& target) {
  return write_copy(*this, kCompaction, target);
}

}  // namespace dz::core
