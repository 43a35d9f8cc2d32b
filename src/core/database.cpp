#include "core/database.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/audit/format.hpp"
#include "core/file_naming.hpp"
#include "storage/io/durable_file.hpp"

namespace dz::core {

using storage::KeyFile;
using storage::StorageErrorKind;

namespace {

// Keeps only what the file holds: the derived keys leave with the caller.
KeyFile held_copy(const KeyFile& kf) {
  KeyFile held = kf;
  held.keys = storage::DatabaseKeys{};
  held.region_keys = storage::RegionStoreKeys{};
  held.unlocked = false;
  return held;
}

// A database in the authenticated format keeps a version-2 audit log and a
// key file with the matching policy bits; an older file is brought up to
// that policy when it is opened.
Result<void, StorageError> repair_format_policy(HandleParts& parts, audit::AuditLog* log) {
  KeyFile& kf = parts.key_file;
  bool changed = false;
  if (log != nullptr && (kf.flags & storage::kKeyFileFlagAuditV2) == 0) {
    DZ_TRY(log->upgrade_to_v2());
    kf.set_policy_bits_upgrade(parts.keyfile_data_mac_key);
    changed = true;
  } else if ((kf.flags & storage::kKeyFileFlagRootMac) == 0) {
    kf.set_policy_bit0(parts.keyfile_data_mac_key);
    changed = true;
  }
  if (!changed) return {};
  const auto image = kf.encode();
  auto replaced = storage::write_file_atomic(parts.key_file_path, image);
  if (!replaced) return fail(StorageError(std::move(replaced).error()));
  if (!replaced->durable())
    return fail(StorageError::durability_failure_after_operation("authenticated format policy repair",
                                                                 *replaced->directory_error));
  return {};
}

}  // namespace

uint64_t random_u64() {
  std::array<uint8_t, 8> bytes{};
  storage::random_bytes(bytes);
  uint64_t v = 0;
  for (uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

DatabaseHandle::DatabaseHandle(HandleParts& parts)
    : path_(parts.path),
      key_file_path_(parts.key_file_path),
      file_id_(parts.file_id),
      manager_(std::move(parts.manager)),
      keyfile_data_mac_key_(parts.keyfile_data_mac_key),
      key_file_(held_copy(parts.key_file)),
      key_stores_(parts.key_file_path, parts.file_id, std::move(parts.root_material)) {}

Result<std::shared_ptr<DatabaseHandle>, StorageError> DatabaseHandle::finish_open(HandleParts parts,
                                                                                  std::optional<FirstEvent> first_event) {
  std::unique_ptr<audit::AuditLog> log;
  if (parts.audit_settings.enabled && !parts.path.empty()) {
    const bool require_v2 = (parts.key_file.flags & storage::kKeyFileFlagAuditV2) != 0;
    const uint32_t version_for_new = require_v2 || parts.manager->sealed_slots_required() ? 2 : 1;
    const std::string audit_path = audit::audit_log_path(parts.path).string();
    log = DZ_TRY(about_file(audit::AuditLog::open_or_create(audit_path, parts.file_id, parts.audit_key,
                                                            parts.audit_settings, require_v2, version_for_new),
                            "audit log", audit_path));
  }
  if (parts.manager->sealed_slots_required() && !parts.key_file_path.empty())
    DZ_CHECK(repair_format_policy(parts, log.get()));

  parts.manager->set_secure_delete(parts.secure_delete);
  std::shared_ptr<DatabaseHandle> handle(new DatabaseHandle(parts));
  handle->audit_ = std::move(log);
  if (first_event && handle->audit_) {
    // On failure the handle is released: it tries "Database closed" and
    // drops a provisional log with its files.
    DZ_CHECK(handle->append_audit(first_event->type, first_event->detail));
    std::lock_guard lock(handle->audit_mu_);
    handle->audit_->confirm_first_event();
  }
  return handle;
}

DatabaseHandle::~DatabaseHandle() {
  (void)append_audit(AuditEvent::DatabaseClosed, {});
  manager_.reset();
  std::lock_guard lock(audit_mu_);
  audit_.reset();
}

Result<void, StorageError> DatabaseHandle::append_audit(AuditEvent type, std::span<const uint8_t> detail) {
  std::lock_guard lock(audit_mu_);
  if (!audit_) return {};
  return audit_->append(static_cast<uint16_t>(type), detail);
}

Result<void, StorageError> DatabaseHandle::append_audit_path(AuditEvent type, const std::string& path) {
  std::lock_guard lock(audit_mu_);
  if (!audit_) return {};
  return audit_->append_path_event(static_cast<uint16_t>(type), path);
}

txn::ReadTxn DatabaseHandle::begin_read() {
  txn::ReadTxn read = manager_->begin_read();
  read.set_cancel_token(cancel_token());
  return read;
}

Result<txn::WriteTxn, StorageError> DatabaseHandle::begin_write() {
  auto write = DZ_TRY(manager_->begin_write());
  if (!write) {
    std::fputs("internal fault: an unconditional writer has no generation mismatch\n", stderr);
    std::abort();
  }
  write->set_cancel_token(cancel_token());
  return std::move(*write);
}

DatabaseStatistics DatabaseHandle::statistics() const {
  const storage::CommitRecord rec = manager_->commit_record();
  return {rec.tree_depth, rec.entry_count, rec.total_pages, rec.high_water_mark, rec.merkle_root,
          manager_->slot_fallback()};
}

Result<std::vector<std::string>, StorageError> DatabaseHandle::table_names() {
  auto tables = DZ_TRY(manager_->list_named_tables());
  std::vector<std::string> names;
  names.reserve(tables.size());
  for (auto& t : tables) names.push_back(std::move(t.name));
  return names;
}

}  // namespace dz::core
