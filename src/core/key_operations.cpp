// Passphrase change and check, key backup export and the key file re-read
// that proves, before every key operation, that the file on disk is the
// one the database holds.
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>

#include "base/le.hpp"
#include "core/builder.hpp"
#include "core/database.hpp"
#include "core/file_naming.hpp"
#include "core/file_ops.hpp"
#include "core/key_file_io.hpp"
#include "core/stale_temps.hpp"
#include "storage/crypto/kdf.hpp"
#include "storage/crypto/key_backup.hpp"
#include "storage/io/durable_file.hpp"

namespace dz::core {

using storage::KeyFile;
using storage::StorageErrorKind;

namespace {

std::atomic<uint64_t> g_backup_temp_counter{0};

Result<storage::Key32, StorageError> derive_kek_for(const KeyFile& kf, std::span<const uint8_t> passphrase) {
  return storage::derive_kek(kf.kdf_is_pbkdf2(), passphrase, kf.salt, kf.kdf_param1, kf.kdf_param2, kf.kdf_param3);
}

// The field checks of a key file image, in their fixed order.
Result<void, StorageError> validate_image(const storage::KeyFileImage& b) {
  const uint32_t version = load_u32(&b[4]);
  const uint16_t flags = load_u16(&b[46]);
  if (load_u32(&b[0]) != storage::kKeyFileMagic) return fail(StorageError(StorageErrorKind::InvalidKeyFileMagic));
  if (version != storage::kKeyFileVersion) return fail(StorageError::unsupported_version(version));
  if (b[44] > 1) return fail(StorageError::unsupported_cipher(b[44]));
  if (b[45] > 1) return fail(StorageError::unsupported_kdf(b[45]));
  if ((flags != 0 && flags != 1 && flags != 3) || b[136] > 1 || b[137] != 0 || b[138] != 0 || b[139] != 0)
    return fail(StorageError(StorageErrorKind::KeyFileIntegrity));
  return {};
}

// How a finished operation reports the failures that came after it.
Result<void, StorageError> report_finished(const char* operation, std::optional<IoError> directory_error,
                                           Result<void, StorageError> audit) {
  if (!directory_error && audit) return {};
  if (!directory_error) return fail(StorageError::audit_failure_after_operation(operation, std::move(audit).error()));
  if (audit) return fail(StorageError::durability_failure_after_operation(operation, std::move(*directory_error)));
  return fail(StorageError::durability_and_audit_failure_after_operation(operation, std::move(*directory_error),
                                                                         std::move(audit).error()));
}

StorageError backup_exists(const std::string& dest) {
  return StorageError(IoError::custom(IoErrorKind::AlreadyExists,
                                      dest + " already exists; a key backup is never written over an existing file"));
}

// Writes a new file durably without ever replacing one: temporary sibling,
// data sync, no-replace rename. The directory sync's failure comes back as
// the optional error (the file exists by then).
Result<std::optional<IoError>, StorageError> publish_new_file(const std::string& dest, std::span<const uint8_t> bytes) {
  const std::string temp = dest + ".tmp." + std::to_string(::getpid()) + "." +
                           std::to_string(g_backup_temp_counter.fetch_add(1));
  auto written = [&]() -> Result<void, StorageError> {
    auto f = DZ_TRY(create_new(temp, false));
    DZ_CHECK(write_all(f, bytes));
    DZ_CHECK(sync_data(f));
    return {};
  }();
  if (written) {
    auto moved = rename_no_replace(temp, dest);
    if (!moved)
      written = fail(moved.error().kind == IoErrorKind::AlreadyExists ? backup_exists(dest)
                                                                        : StorageError(std::move(moved).error()));
  }
  if (!written) {
    ::unlink(temp.c_str());
    return fail(std::move(written).error());
  }
  auto synced = sync_parent_directory(dest);
  if (!synced) return std::optional<IoError>(std::move(synced).error());
  return std::optional<IoError>();
}

}  // namespace

Result<KeyFile, StorageError> DatabaseHandle::read_key_file() {
  std::lock_guard lock(key_file_mu_);
  auto image = DZ_TRY(read_key_file_image(key_file_path_));
  DZ_CHECK(validate_image(image));
  if (!ct_equal(image, key_file_.encode())) return fail(StorageError(StorageErrorKind::KeyFileIntegrity));
  return key_file_;
}

Result<void, StorageError> DatabaseHandle::change_passphrase(std::span<const uint8_t> old_passphrase,
                                                             std::span<const uint8_t> new_passphrase) {
  DZ_CHECK(refuse_empty_passphrase(new_passphrase));
  std::optional<IoError> directory_error;
  {
    std::lock_guard lock(key_file_mu_);
    auto image = DZ_TRY(read_key_file_image(key_file_path_));
    DZ_CHECK(validate_image(image));
    if (!ct_equal(image, key_file_.encode())) return fail(StorageError(StorageErrorKind::KeyFileIntegrity));
    const storage::Key32 old_kek = DZ_TRY(derive_kek_for(key_file_, old_passphrase));
    DZ_CHECK(key_file_.authenticate(old_kek));
    auto root = storage::unwrap_key32(old_kek, key_file_.wrapped_root_key);
    if (!root) return fail(StorageError(StorageErrorKind::BadPassphrase));

    KeyFile updated = key_file_;
    updated.salt = storage::random_salt16();
    const storage::Key32 new_kek = DZ_TRY(derive_kek_for(updated, new_passphrase));
    updated.wrapped_root_key = storage::wrap_key32(new_kek, *root);
    if ((updated.flags & storage::kKeyFileFlagRootMac) != 0)
      updated.reseal(keyfile_data_mac_key_);
    else
      DZ_CHECK(updated.seal_with_kek(new_kek));
    remove_stale_temps(key_file_path_);
    auto replaced = storage::write_file_atomic(key_file_path_, updated.encode());
    if (!replaced) return fail(StorageError(std::move(replaced).error()));
    key_file_ = std::move(updated);
    directory_error = replaced->directory_error;
  }
  return report_finished("passphrase change", std::move(directory_error),
                         append_audit(AuditEvent::PassphraseChanged, {}));
}

Result<bool, StorageError> DatabaseHandle::verify_passphrase(std::span<const uint8_t> passphrase) {
  if (key_file_path_.empty())
    return fail(StorageError(
        IoError::custom(IoErrorKind::Unsupported, "an in-memory database has no key file to verify against")));
  KeyFile kf = DZ_TRY(read_key_file());
  if (kf.file_id != file_id_) return false;
  const storage::Key32 kek = DZ_TRY(derive_kek_for(kf, passphrase));
  return kf.authenticate(kek).has_value();
}

Result<void, StorageError> DatabaseHandle::export_key_backup(std::span<const uint8_t> database_passphrase,
                                                             std::span<const uint8_t> backup_passphrase,
                                                             const std::string& destination) {
  // Refused before any slow key derivation; the no-replace rename enforces
  // it against a file that appears meanwhile.
  if (DZ_TRY(path_present(destination))) return fail(backup_exists(destination));
  KeyFile kf = DZ_TRY(read_key_file());
  storage::KeyBackupRecord record;
  {
    const storage::Key32 kek = DZ_TRY(derive_kek_for(kf, database_passphrase));
    DZ_CHECK(kf.authenticate(kek));
    auto root = storage::unwrap_key32(kek, kf.wrapped_root_key);
    if (!root) return fail(StorageError(StorageErrorKind::BadPassphrase));
    record = DZ_TRY(storage::KeyBackup::seal(*root, kf.file_id, kf.kdf_id, kf.flags, kf.kdf_param1, kf.kdf_param2,
                                             kf.kdf_param3, kf.page_mac_domain, backup_passphrase));
  }
  auto directory_error = DZ_TRY(about_file(publish_new_file(destination, record), "key backup", destination));
  return report_finished("key backup export", std::move(directory_error),
                         append_audit_path(AuditEvent::KeyBackupExported, destination));
}

Result<void, StorageError> DatabaseHandle::persist_policy_upgrade(const KeyFile& updated) {
  std::lock_guard lock(key_file_mu_);
  auto replaced = storage::write_file_atomic(key_file_path_, updated.encode());
  if (!replaced) return fail(StorageError(std::move(replaced).error()));
  key_file_ = updated;
  key_file_.keys = storage::DatabaseKeys{};
  key_file_.region_keys = storage::RegionStoreKeys{};
  if (!replaced->durable())
    return fail(StorageError::durability_failure_after_operation("authenticated format policy upgrade",
                                                                 *replaced->directory_error));
  return {};
}

Result<uint64_t, StorageError> DatabaseHandle::node_id() {
  static constexpr std::string_view kKey = "__vantrel_node_id";
  auto decode = [](const txn::Bytes& v) -> Result<uint64_t, StorageError> {
    if (v.size() != 8) return fail(StorageError(StorageErrorKind::DatabaseCorrupted));
    uint64_t id = 0;
    for (uint8_t b : v) id = (id << 8) | b;
    return id;
  };
  auto lookup = [&]() -> Result<std::optional<txn::Bytes>, StorageError> {
    txn::ReadTxn read = begin_read();
    const CancelFlag token = cancel_token();
    if (token.is_cancelled()) return fail(StorageError(StorageErrorKind::Interrupted));
    auto found = read.tree_get(read.record().root_page, txn::as_bytes(kKey));
    if (found && token.is_cancelled()) return fail(StorageError(StorageErrorKind::Interrupted));
    return found;
  };
  {
    auto found = DZ_TRY(lookup());
    if (found) return decode(*found);
  }
  auto write = DZ_TRY(begin_write());
  // Holding the writer role, a fresh snapshot sees every commit made before
  // it: another writer that stored the id meanwhile has committed by now.
  {
    auto found = DZ_TRY(lookup());
    if (found) return decode(*found);
  }
  const uint64_t id = random_u64();
  std::array<uint8_t, 8> value{};
  for (int i = 0; i < 8; ++i) value[i] = static_cast<uint8_t>(id >> (56 - 8 * i));
  DZ_TRY(write.store_node_id(value));
  DZ_TRY(std::move(write).commit());
  return id;
}

}  // namespace dz::core
