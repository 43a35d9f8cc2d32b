// The open database: one shared handle per database file, through which
// every snapshot and the single write transaction begin under the
// cancellation token in force, and through which the key file, the key
// stores and the audit log are reached. The last release appends "Database
// closed", closes the file (releasing its lock) and wipes the key material.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "core/audit/audit_log.hpp"
#include "core/extension_map.hpp"
#include "core/key_stores.hpp"
#include "core/scoped_cancel.hpp"
#include "storage/crypto/key_file.hpp"
#include "txn/manager.hpp"
#include "txn/read_txn.hpp"
#include "txn/write_txn.hpp"

namespace dz::core {

// 64 bits from the cryptographically secure generator (file identities,
// node ids).
uint64_t random_u64();

// Audit event codes the core appends.
enum class AuditEvent : uint16_t {
  DatabaseCreated = 1,
  DatabaseOpened = 2,
  DatabaseClosed = 3,
  PassphraseChanged = 4,
  KeyBackupExported = 5,
  BackupCreated = 6,
  CompactionPerformed = 7,
  IntegrityCheckPerformed = 8,
};

// Everything the builder (or the host's in-memory assembly) hands over to
// the handle.
struct HandleParts {
  std::string path;           // empty for an in-memory database
  std::string key_file_path;  // empty for an in-memory database
  std::unique_ptr<txn::TxnManager> manager;
  uint64_t file_id = 0;
  // The decoded key file as held; its derived keys are not kept.
  storage::KeyFile key_file;
  storage::Key32 keyfile_data_mac_key;
  audit::AuditKey audit_key;
  std::optional<storage::RegionStoreKeys> root_material;
  audit::AuditSettings audit_settings;
  bool secure_delete = false;
};

// What the handle reports about its store: the current commit's figures and
// whether the open had to serve the other commit slot because the one the
// header named was damaged (the commit it held is not being served).
struct DatabaseStatistics {
  uint16_t tree_depth = 0;
  uint64_t entry_count = 0;
  uint32_t total_pages = 0;
  uint32_t high_water_mark = 0;
  storage::MerkleDigest merkle_root{};
  std::optional<txn::TxnManager::SlotFallback> slot_fallback;
};

// What `upgrade_format_policy` did.
struct FormatUpgradeReport {
  uint64_t tables_refreshed = 0;
  bool header_flag_set = false;
  bool audit_upgraded = false;
};

// A verified reading of the audit history starts from this, taken under the
// audit mutex: a copy of the chain key (wiped on release), the count of
// entries the history was found short by when the log was opened, and the
// opened generation files.
struct AuditSnapshot {
  audit::AuditKey key;
  uint64_t header_shortfall = 0;
  audit::AuditHistory history;
};

// The first event of a new handle.
struct FirstEvent {
  AuditEvent type;
  std::vector<uint8_t> detail;
};

class DatabaseHandle {
 public:
  // Opens or creates the audit log, repairs the key file's format policy,
  // assembles the handle and appends the first event.
  static Result<std::shared_ptr<DatabaseHandle>, StorageError> finish_open(HandleParts parts,
                                                                           std::optional<FirstEvent> first_event);
  ~DatabaseHandle();
  DatabaseHandle(const DatabaseHandle&) = delete;
  DatabaseHandle& operator=(const DatabaseHandle&) = delete;

  // Transactions.
  txn::ReadTxn begin_read();
  Result<txn::WriteTxn, StorageError> begin_write();
  // The innermost token pushed for this database on this thread, else the
  // database-wide token, else the empty flag.
  CancelFlag cancel_token() const { return cancel_.in_force(this); }
  void set_cancel(CancelFlag token) { cancel_.set(std::move(token)); }
  Result<std::vector<std::string>, StorageError> table_names();
  DatabaseStatistics statistics() const;
  std::shared_ptr<ExtensionMap> extensions() const { return extensions_; }

  // Key file.
  Result<void, StorageError> change_passphrase(std::span<const uint8_t> old_passphrase,
                                               std::span<const uint8_t> new_passphrase);
  Result<bool, StorageError> verify_passphrase(std::span<const uint8_t> passphrase);
  Result<void, StorageError> export_key_backup(std::span<const uint8_t> database_passphrase,
                                               std::span<const uint8_t> backup_passphrase,
                                               const std::string& destination);
  // The held key file once the file on disk is proven to be exactly it.
  Result<storage::KeyFile, StorageError> read_key_file();
  Result<storage::KeyFile, StorageError> read_key_file_checked() { return read_key_file(); }
  // Writes a key file whose policy flags were raised and holds it.
  Result<void, StorageError> persist_policy_upgrade(const storage::KeyFile& updated);

  // A complete copy of the database at a new path, openable with the same
  // passphrase: every page of the current commit, or only the live trees
  // renumbered densely. On failure nothing made for the target remains.
  Result<void, StorageError> backup(const std::string& target);
  Result<void, StorageError> compact(const std::string& target);

  // Replication node id: created on first request, stored in the database.
  Result<uint64_t, StorageError> node_id();

  // Key stores (see KeyStores for the rules).
  Result<std::pair<uint32_t, uint64_t>, StorageError> store_atom_key(uint64_t atom_id, const WrappedKey& key) {
    return key_stores_.store_atom_key(atom_id, key);
  }
  Result<std::vector<SlotErasure>, StorageError> tombstone_atom_keys(CallerContext& ctx,
                                                                     std::span<const KeyBinding> bindings,
                                                                     SiblingTombstones* later = nullptr) {
    return key_stores_.tombstone_atom_keys(ctx, bindings, later);
  }
  Result<std::vector<SlotResult>, StorageError> read_atom_key_slots(std::span<const uint32_t> slots) {
    return key_stores_.read_atom_key_slots(slots);
  }
  Result<std::vector<SlotRecord>, StorageError> read_atom_key_slot_map(std::span<const uint32_t> slots) {
    return key_stores_.read_atom_key_slot_map(slots);
  }
  Result<std::pair<uint32_t, uint64_t>, StorageError> store_region_key(uint64_t region_id, const WrappedKey& key) {
    return key_stores_.store_region_key(region_id, key);
  }
  Result<void, StorageError> forget_region_key(CallerContext& ctx, uint32_t slot, uint64_t region_id,
                                               uint64_t generation) {
    return key_stores_.forget_region_key(ctx, slot, region_id, generation);
  }
  Result<SlotRecord, StorageError> read_region_slot(uint32_t slot) { return key_stores_.read_region_slot(slot); }
  Result<std::vector<SlotResult>, StorageError> region_slot_inventory(std::span<const uint32_t> slots) {
    return key_stores_.region_slot_inventory(slots);
  }
  Result<std::vector<LiveRegionSlot>, StorageError> list_region_slots() { return key_stores_.list_region_slots(); }
  Result<Key32, StorageError> unwrap_region_key(const WrappedKey& wrapped) const {
    return key_stores_.unwrap_region_key(wrapped);
  }
  Result<WrappedKey, StorageError> wrap_region_key(const Key32& region_key) const {
    return key_stores_.wrap_region_key(region_key);
  }
  uint64_t erasure_epoch() const { return key_stores_.erasure_epoch(); }
  KeyStores& key_stores() { return key_stores_; }

  // Pins and observers.
  PinsAndObservers& pins() { return key_stores_.pins(); }
  RegionPin pin_region(uint64_t region_id) { return pins().pin_region(region_id); }
  void unpin_region(uint64_t region_id) { pins().unpin_region(region_id); }
  bool region_in_use(uint64_t region_id) { return pins().region_in_use(region_id); }
  AtomPinGuard pin_atoms(std::span<const int64_t> atom_ids) { return pins().pin_atoms(atom_ids); }
  Result<void, StorageError> first_atom_in_use(std::span<const int64_t> atom_ids) {
    if (auto id = pins().first_atom_in_use(atom_ids)) return fail(StorageError::atom_in_use(static_cast<uint64_t>(*id)));
    return {};
  }
  std::vector<DeferredObject> notify_region_observers(uint64_t region_id) {
    return pins().notify_region_observers(region_id);
  }
  std::vector<DeferredObject> notify_atom_observers(std::span<const int64_t> atom_ids) {
    return pins().notify_atom_observers(atom_ids);
  }

  // Appends an event to the audit log, when the database keeps one.
  Result<void, StorageError> append_audit(AuditEvent type, std::span<const uint8_t> detail);
  Result<void, StorageError> append_audit_path(AuditEvent type, const std::string& path);

  // Checks the live audit file's chain under the audit mutex, so that no
  // append lands halfway through the walk; the rotation records are checked
  // first. `Io` "audit logging is not enabled" without an audit log.
  Result<audit::ChainVerification, StorageError> verify_audit_log();
  // Nothing without an audit log.
  Result<std::optional<AuditSnapshot>, StorageError> audit_snapshot();
  // The shortfall found when the audit log was opened; 0 without one.
  uint64_t audit_counter();

  // Moves the file to the authenticated formats (one-way): rewrites both
  // commit slots, upgrades a version-1 audit log, raises the key file's
  // policy flags and seals the legacy slots. Holds the maintenance lock
  // throughout and the writer role for the final steps.
  Result<FormatUpgradeReport, StorageError> upgrade_format_policy();

  // The live audit file's path; none without an audit log or a path.
  std::optional<std::string> audit_log_path() const;

  const std::string& path() const { return path_; }
  const std::string& key_file_path() const { return key_file_path_; }
  uint64_t file_id() const { return file_id_; }
  txn::TxnManager& manager() { return *manager_; }
  bool has_audit_log() const { return audit_ != nullptr; }
  bool region_keys() const { return key_stores_.enabled(); }
  // Backup, compaction and the format-policy change hold this lock.
  std::mutex& maintenance_lock() { return maintenance_mu_; }
  // Locks the host layers take over a whole engine or memory write.
  std::mutex& engine_lock() { return engine_mu_; }
  std::mutex& memory_write_lock() { return memory_write_mu_; }

 private:
  explicit DatabaseHandle(HandleParts& parts);

  std::string path_;
  std::string key_file_path_;
  uint64_t file_id_;
  std::unique_ptr<txn::TxnManager> manager_;
  std::shared_ptr<ExtensionMap> extensions_ = std::make_shared<ExtensionMap>();
  DatabaseCancel cancel_;

  // Key-file state.
  std::mutex key_file_mu_;
  storage::Key32 keyfile_data_mac_key_;
  storage::KeyFile key_file_;

  KeyStores key_stores_;

  std::mutex audit_mu_;
  std::unique_ptr<audit::AuditLog> audit_;

  std::mutex maintenance_mu_;
  std::mutex engine_mu_;
  std::mutex memory_write_mu_;
};

}  // namespace dz::core
