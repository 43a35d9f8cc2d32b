// Opens and creates an encrypted database file with its key file and audit
// log, and returns the shared handle. A builder is used once: `open` and
// `create` consume it, and the passphrase never outlives the call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "base/secure.hpp"
#include "core/audit/audit_log.hpp"
#include "core/database.hpp"
#include "storage/crypto/key_file.hpp"
#include "storage/io/page_io.hpp"
#include "storage/io/unique_fd.hpp"
#include "txn/types.hpp"

namespace dz::core {

// What a new key file yields: the record, its derived keys and, only with
// region keys, the key-store root material.
struct NewKeyFile {
  storage::KeyFile key_file;
  std::optional<storage::RegionStoreKeys> root_material;
};

using storage::Argon2Profile;
using storage::KdfId;
using txn::SyncMode;

// A passphrase chosen for a new key file (create, in-memory build, change)
// holds at least one byte: an empty one gives a key anyone derives. Opening
// still accepts one, so that a database created with it stays readable.
Result<void, StorageError> refuse_empty_passphrase(std::span<const uint8_t> passphrase);

class DatabaseBuilder {
 public:
  // Builds the page I/O back end over the opened, locked database file.
  using IoFactory = std::function<Result<std::unique_ptr<storage::PageIo>, StorageError>(storage::UniqueFd)>;

  explicit DatabaseBuilder(std::string path);

  // Copies the bytes; a passphrase set before is wiped first.
  DatabaseBuilder& passphrase(std::span<const uint8_t> bytes);
  DatabaseBuilder& key_file_path(std::string path) {
    key_file_path_ = std::move(path);
    return *this;
  }
  DatabaseBuilder& cache_size(uint64_t pages) {
    cache_size_ = pages;
    return *this;
  }
  DatabaseBuilder& audit_settings(const audit::AuditSettings& settings) {
    audit_ = settings;
    return *this;
  }
  DatabaseBuilder& pbkdf2_iterations(uint32_t n) {
    pbkdf2_iterations_ = n;
    return *this;
  }
  // Options that select a behaviour are enumerations; a value outside the
  // enumeration (a cast number) is refused by `open`, `create` and
  // `validate` before any file is touched.
  DatabaseBuilder& kdf(KdfId id) {
    kdf_ = id;
    return *this;
  }
  DatabaseBuilder& region_keys(bool on) {
    region_keys_ = on;
    return *this;
  }
  DatabaseBuilder& secure_delete(bool on) {
    secure_delete_ = on;
    return *this;
  }
  DatabaseBuilder& argon2_profile(Argon2Profile profile) {
    argon2_profile_ = profile;
    return *this;
  }
  DatabaseBuilder& sync_mode(SyncMode mode) {
    sync_mode_ = mode;
    return *this;
  }
  // The memory-mapped file back end unless replaced (tests).
  DatabaseBuilder& io_factory(IoFactory factory) {
    io_factory_ = std::move(factory);
    return *this;
  }

  Result<std::shared_ptr<DatabaseHandle>, StorageError> open() &&;
  Result<std::shared_ptr<DatabaseHandle>, StorageError> create() &&;

  // A new key file for `file_id` with the builder's KDF choice: cipher 0,
  // flags 3, MAC context value 1.
  Result<NewKeyFile, StorageError> build_key_file(std::span<const uint8_t> passphrase, uint64_t file_id) const;
  // The explicit key-file path, or the database path + ".vantrel-keys".
  std::string resolved_key_file_path() const;

  // Option checks shared with the in-memory assembly: all of them, the
  // create-only ones (KDF choice, profile, iteration count) included.
  Result<void, StorageError> validate() const;
  const std::optional<SecretBuffer>& passphrase_bytes() const { return passphrase_; }
  const std::string& path() const { return path_; }
  uint64_t cache_size() const { return cache_size_; }
  SyncMode sync_mode() const { return sync_mode_; }
  bool region_keys() const { return region_keys_; }
  bool secure_delete() const { return secure_delete_; }
  const audit::AuditSettings& audit_settings() const { return audit_; }
  KdfId kdf() const { return kdf_; }

 private:
  // Every option check but the passphrase's presence.
  Result<void, StorageError> check_options() const;

  std::string path_;
  std::optional<std::string> key_file_path_;
  std::optional<SecretBuffer> passphrase_;
  audit::AuditSettings audit_;
  uint64_t cache_size_ = 256;
  uint32_t pbkdf2_iterations_ = 600000;
  KdfId kdf_ = KdfId::Argon2id;
  bool region_keys_ = false;
  bool secure_delete_ = false;
  Argon2Profile argon2_profile_ = Argon2Profile::Desktop;
  SyncMode sync_mode_ = SyncMode::Full;
  IoFactory io_factory_;
};

}  // namespace dz::core
