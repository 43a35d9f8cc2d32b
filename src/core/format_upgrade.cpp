// The one-way move of an open database to the authenticated formats, and
// the audit snapshot the shell's verified listing reads from.
#include "core/database.hpp"
#include "core/key_file_io.hpp"
#include "storage/io/durable_file.hpp"

namespace dz::core {

Result<std::optional<AuditSnapshot>, StorageError> DatabaseHandle::audit_snapshot() {
  std::lock_guard lock(audit_mu_);
  if (!audit_ || audit_->path().empty()) return std::optional<AuditSnapshot>();
  AuditSnapshot snap;
  snap.key = audit_->key_copy();
  snap.header_shortfall = audit_->header_shortfall();
  snap.history = DZ_TRY(audit::AuditLog::read_history(path_));
  return std::optional<AuditSnapshot>(std::move(snap));
}

uint64_t DatabaseHandle::audit_counter() {
  std::lock_guard lock(audit_mu_);
  return audit_ ? audit_->header_shortfall() : 0;
}

Result<FormatUpgradeReport, StorageError> DatabaseHandle::upgrade_format_policy() {
  // Lock order: maintenance, key file, audit log, writer role. The key-file
  // lock is held to the end so that no passphrase change lands between the
  // check of the key file and its rewrite.
  std::lock_guard maintenance(maintenance_mu_);
  std::unique_lock<std::mutex> key_lock;
  // The key file on disk must be exactly the one held.
  auto check_key_file = [&]() -> Result<void, StorageError> {
    auto image = DZ_TRY(read_key_file_image(key_file_path_));
    if (!ct_equal(image, key_file_.encode())) return fail(StorageError(storage::StorageErrorKind::KeyFileIntegrity));
    return {};
  };
  if (!key_file_path_.empty()) {
    key_lock = std::unique_lock<std::mutex>(key_file_mu_);
    DZ_CHECK(check_key_file());
  }
  FormatUpgradeReport report;
  std::vector<std::string> names;
  for (auto& t : DZ_TRY(manager_->list_named_tables())) names.push_back(std::move(t.name));
  {
    auto w = DZ_TRY(manager_->begin_write());
    DZ_CHECK(w->refresh_tables(names));
    DZ_TRY(std::move(*w).commit());
  }
  report.tables_refreshed = names.size();
  {
    // The second commit lands in the other slot: both are then current.
    auto w = DZ_TRY(manager_->begin_write());
    DZ_CHECK(w->refresh_tables({}));
    DZ_TRY(std::move(*w).commit());
  }
  {
    std::lock_guard lock(audit_mu_);
    if (audit_) report.audit_upgraded = DZ_TRY(audit_->upgrade_to_v2());
  }
  DZ_CHECK(manager_->acquire_writer());
  struct WriterRelease {
    txn::TxnManager& m;
    ~WriterRelease() { m.release_writer(); }
  } release{*manager_};
  DZ_CHECK(manager_->inspect_commit_slots());
  if (!key_file_path_.empty()) {
    DZ_CHECK(check_key_file());
    storage::KeyFile kf = key_file_;
    const bool has_audit = audit_ != nullptr;
    const bool current = kf.flag_byte != 1 && (kf.flags & storage::kKeyFileFlagRootMac) != 0 &&
                         ((kf.flags & storage::kKeyFileFlagAuditV2) != 0 || !has_audit);
    if (!current) {
      if ((kf.flags & storage::kKeyFileFlagRootMac) == 0) kf.set_policy_bit0(keyfile_data_mac_key_);
      if (has_audit) kf.set_policy_bits_upgrade(keyfile_data_mac_key_);
      else kf.reseal(keyfile_data_mac_key_);
      // As persist_policy_upgrade, under the lock already held.
      auto replaced = storage::write_file_atomic(key_file_path_, kf.encode());
      if (!replaced) return fail(StorageError(std::move(replaced).error()));
      key_file_ = kf;
      key_file_.keys = storage::DatabaseKeys{};
      key_file_.region_keys = storage::RegionStoreKeys{};
      if (!replaced->durable())
        return fail(StorageError::durability_failure_after_operation("authenticated format policy upgrade",
                                                                     *replaced->directory_error));
    }
  }
  report.header_flag_set = DZ_TRY(manager_->upgrade_legacy_slots());
  return report;
}

}  // namespace dz::core
