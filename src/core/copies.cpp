// Backup and compaction: a complete, openable copy of an open database at a
// new path. The transaction manager writes the pages; this adds the key file
// (byte for byte, so the same passphrase opens the copy), the key stores the
// source has, and an audit event in the source's log. The source stays open
// and usable throughout; until the copy is finished and its directory
// entries are durable, every file made for it is removed on failure.
//
// Every file is written under a temporary name beside its target
// ("{target}.tmp.{pid}.{n}") and renamed into place only once all of them
// are complete and flushed, the database file last: a process killed while
// copying leaves no database file at the target's name, so the target is
// either absent or a whole database, and the next copy there sweeps the
// temporaries of processes that no longer run (with the side files such a
// process had already renamed into place).
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/audit/audit_log.hpp"
#include "core/audit/format.hpp"
#include "core/database.hpp"
#include "core/file_naming.hpp"
#include "core/file_ops.hpp"
#include "core/removal_list.hpp"
#include "core/side_paths.hpp"
#include "core/stale_temps.hpp"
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

// A temporary name for `target` unique within this process; the process id
// in it tells a later sweep whether its writer still runs.
std::string temporary_name(const std::string& target) {
  static std::atomic<uint64_t> counter{0};
  return target + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
}

// A file written under a temporary name, and the name it gets when the copy
// is complete.
struct StagedFile {
  std::string temporary;
  std::string final;
};

// Copies the key stores the source has, under both store mutexes (region
// first) so that no key is written or erased halfway through the copy.
Result<void, StorageError> copy_key_stores(KeyStores& stores, const TargetPaths& target, RemovalList& created,
                                           std::vector<StagedFile>& staged) {
  auto locks = stores.lock_both();
  const std::pair<const std::string*, const std::string*> copies[] = {
      {&stores.region_store_path(), &target.region_store},
      {&stores.atom_store_path(), &target.atom_store},
  };
  for (const auto& [from, to] : copies) {
    if (!DZ_TRY(path_present(*from))) continue;
    StagedFile file{temporary_name(*to), *to};
    DZ_CHECK(storage::copy_file_durable(*from, file.temporary));
    created.record(file.temporary);
    staged.push_back(std::move(file));
  }
  return {};
}

// Renames the complete files into place in order, never over a file that
// appeared at a target name meanwhile. Each placed file replaces its
// temporary in the removal list, so a failure part way removes both kinds.
Result<void, StorageError> place_files(const std::vector<StagedFile>& staged, RemovalList& created) {
  for (const StagedFile& file : staged) {
    DZ_CHECK(about_file(rename_no_replace(file.temporary, file.final), "copy target", file.final));
    created.record(file.final);
  }
  return {};
}

// The temporaries of copies to this target whose processes died. One that
// died while renaming its files into place left some side files under their
// final names and the database file, renamed last, under its temporary one:
// with no database at the target, those side files are that copy's, and go
// too, so that the copy can be made again.
Result<void, StorageError> remove_files_of_killed_copy(const TargetPaths& paths) {
  const bool killed = remove_stale_temps(paths.database) > 0;
  for (const std::string* path : {&paths.key_file, &paths.region_store, &paths.atom_store}) {
    remove_stale_temps(*path);
    if (killed && !DZ_TRY(path_present(paths.database)) && DZ_TRY(path_present(*path)))
      DZ_CHECK(about_file(remove_file(*path), "copy target", *path));
  }
  return {};
}

Result<void, StorageError> write_copy(DatabaseHandle& db, const CopyOperation& op, const std::string& target) {
  if (db.key_file_path().empty())
    return fail(StorageError(
        IoError::custom(IoErrorKind::Unsupported, "an in-memory database has no key file to copy with it")));
  const TargetPaths paths(target);
  DZ_CHECK(remove_files_of_killed_copy(paths));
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

    // Renamed last: the target's database file names a whole copy.
    const StagedFile database{temporary_name(paths.database), paths.database};
    // Named after the target the caller gave: the temporary is ours.
    auto file = DZ_TRY(about_file(create_new(database.temporary, true), "database file", database.final));
    created.record(database.temporary);
    DZ_CHECK(storage::lock_file_exclusive(file.get()));
    auto pages = DZ_TRY(storage::MmapIo::open(std::move(file)));
    DZ_CHECK((db.manager().*op.write_pages)(*pages));

    std::vector<StagedFile> staged;
    StagedFile keys{temporary_name(paths.key_file), paths.key_file};
    DZ_CHECK(write_key_file(db.key_file_path(), keys.temporary, key_file.encode()));
    created.record(keys.temporary);
    DZ_CHECK(copy_key_stores(db.key_stores(), paths, created, staged));
    staged.push_back(std::move(keys));
    staged.push_back(database);
    // Another process may have started an audit log here meanwhile.
    DZ_CHECK(refuse_audit_side_files(paths.audit_log));
    DZ_CHECK(place_files(staged, created));
    DZ_CHECK(sync_parent_directory(paths.database));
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
