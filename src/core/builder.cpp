#include "core/builder.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "core/audit/format.hpp"
#include "core/commit_slots.hpp"
#include "core/existing_file.hpp"
#include "core/file_naming.hpp"
#include "core/file_ops.hpp"
#include "core/key_file_io.hpp"
#include "core/removal_list.hpp"
#include "core/side_paths.hpp"
#include "core/stale_temps.hpp"
#include "core/truncation_check.hpp"
#include "storage/crypto/kdf.hpp"
#include "storage/io/durable_file.hpp"
#include "storage/io/file_header.hpp"
#include "storage/io/mmap_io.hpp"
#include "storage/io/path_text.hpp"
#include "storage/page/page.hpp"

namespace dz::core {

namespace fs = std::filesystem;
using storage::KeyFile;
using storage::StorageErrorKind;

namespace {

StorageError invalid_input(std::string message) {
  return StorageError(IoError::custom(IoErrorKind::InvalidInput, std::move(message)));
}

Result<std::unique_ptr<storage::PageIo>, StorageError> mmap_backend(storage::UniqueFd fd) {
  auto io = DZ_TRY(storage::MmapIo::open(std::move(fd)));
  return std::unique_ptr<storage::PageIo>(std::move(io));
}

// A file shorter than the header is no database (an empty file, a text
// file): said so, with the path, rather than as a short read.
Result<storage::HeaderImage, StorageError> read_header_image(const FileDesc& f, const std::string& path) {
  storage::HeaderImage image{};
  auto n = DZ_TRY(read_at(f, 0, image));
  if (n != image.size())
    return fail(StorageError(invalid_data(path + " is not a database: it holds " + std::to_string(n) +
                                          " bytes, fewer than the " + std::to_string(image.size()) +
                                          " of a database header")));
  return image;
}

// The database file, read-write and never created. Symbolic links are
// followed (a database may be reached through one); anything but a regular
// file is refused before it could block the open.
Result<FileDesc, StorageError> open_database_file(const std::string& path) {
  auto f = DZ_TRY(open_existing(path, O_RDWR | O_NONBLOCK));
  struct stat st{};
  if (::fstat(f.get(), &st) != 0) return fail(StorageError(IoError::last_os_error()));
  if (!S_ISREG(st.st_mode)) return fail(StorageError(invalid_data(path + " is not a regular file")));
  const int flags = ::fcntl(f.get(), F_GETFL);
  if (flags < 0 || ::fcntl(f.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return fail(StorageError(IoError::last_os_error()));
  return f;
}

// A file cut off short of the commit it would be opened at, refused with
// its length and the page it lacks (see `page_past_end`).
Result<void, StorageError> refuse_truncated(const FileDesc& f, const std::string& path,
                                            const storage::FileHeader& header, bool sealed_required,
                                            const storage::Key32& slot_mac_key) {
  struct stat st{};
  if (::fstat(f.get(), &st) != 0)
    return fail(naming_file(StorageError(IoError::last_os_error()), "database file", path));
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  const auto missing = page_past_end(header.slots, header.active_slot_byte, sealed_required, slot_mac_key, length);
  if (!missing) return {};
  const uint64_t end = storage::frame_offset(*missing) + storage::kFrameSize;
  return fail(StorageError(invalid_data("database file " + path + " is truncated: it holds " + std::to_string(length) +
                                        " bytes, but its header's last commit needs page " + std::to_string(*missing) +
                                        ", which ends at byte " + std::to_string(end))));
}

// An open that served the other commit slot names the damaged one and the
// commit it served instead, so that the rollback is on record.
std::vector<uint8_t> opened_detail(const std::optional<txn::TxnManager::SlotFallback>& fallback) {
  if (!fallback) return {};
  return audit::text_detail("commit slot " + std::to_string(fallback->damaged_slot) +
                            " failed its checks; served transaction " + std::to_string(fallback->served_txn_id) +
                            " from slot " + std::to_string(1 - fallback->damaged_slot));
}

Result<void, StorageError> refuse_existing(const char* label, const std::string& path) {
  auto present = DZ_TRY(about_file(path_present(path), label, path));
  if (present) return fail(stale_side_file(label, path));
  return {};
}

}  // namespace

Result<void, StorageError> refuse_empty_passphrase(std::span<const uint8_t> passphrase) {
  if (passphrase.empty()) return fail(invalid_input("the passphrase must not be empty"));
  return {};
}

DatabaseBuilder::DatabaseBuilder(std::string path) : path_(std::move(path)), io_factory_(mmap_backend) {}

DatabaseBuilder& DatabaseBuilder::passphrase(std::span<const uint8_t> bytes) {
  passphrase_.reset();  // wipes the old bytes
  passphrase_.emplace(bytes.data(), bytes.size());
  return *this;
}

std::string DatabaseBuilder::resolved_key_file_path() const {
  return key_file_path_ ? *key_file_path_ : core::key_file_path(path_);
}

Result<void, StorageError> DatabaseBuilder::validate() const {
  DZ_CHECK(check_options());
  DZ_CHECK(storage::refuse_nul_in_path(path_));
  if (key_file_path_) DZ_CHECK(storage::refuse_nul_in_path(*key_file_path_));
  if (!passphrase_) return fail(StorageError(StorageErrorKind::PassphraseRequired));
  return {};
}

Result<void, StorageError> DatabaseBuilder::check_options() const {
  if (cache_size_ == 0) return fail(invalid_input("cache_size must be at least 1 page"));
  if (audit_.enabled && audit_.max_rotated_files == 0)
    return fail(invalid_input("audit max_rotated_files must be at least 1"));
  if (static_cast<uint8_t>(sync_mode_) > static_cast<uint8_t>(SyncMode::Off))
    return fail(invalid_input("unknown sync_mode " + std::to_string(static_cast<unsigned>(sync_mode_)) +
                              " (0 full, 1 normal, 2 off)"));
  if (static_cast<uint8_t>(kdf_) > static_cast<uint8_t>(KdfId::Pbkdf2))
    return fail(invalid_input("unknown kdf " + std::to_string(static_cast<unsigned>(kdf_)) +
                              " (0 argon2id, 1 pbkdf2)"));
  if (static_cast<uint8_t>(argon2_profile_) >= storage::kArgon2Profiles.size())
    return fail(invalid_input("unknown argon2_profile " + std::to_string(static_cast<unsigned>(argon2_profile_)) +
                              " (0 iot, 1 desktop, 2 server)"));
  if (kdf_ == KdfId::Pbkdf2 && pbkdf2_iterations_ < storage::kPbkdf2MinIterations)
    return fail(invalid_input("PBKDF2 iterations too low: " + std::to_string(pbkdf2_iterations_) + " (minimum " +
                              std::to_string(storage::kPbkdf2MinIterations) + ")"));
  if (kdf_ == KdfId::Pbkdf2 && pbkdf2_iterations_ > storage::kPbkdf2MaxIterations)
    return fail(invalid_input("PBKDF2 iterations too high: " + std::to_string(pbkdf2_iterations_) + " (maximum " +
                              std::to_string(storage::kPbkdf2MaxIterations) + ")"));
  return {};
}

Result<NewKeyFile, StorageError> DatabaseBuilder::build_key_file(std::span<const uint8_t> passphrase,
                                                                 uint64_t file_id) const {
  DZ_CHECK(check_options());
  DZ_CHECK(refuse_empty_passphrase(passphrase));
  uint32_t p1, p2 = 0, p3 = 0;
  if (kdf_ == KdfId::Pbkdf2) {
    p1 = pbkdf2_iterations_;
  } else {
    const storage::Argon2Cost& cost = storage::kArgon2Profiles[static_cast<uint8_t>(argon2_profile_)];
    p1 = cost.memory_kib;
    p2 = cost.time_cost;
    p3 = cost.parallelism;
  }
  NewKeyFile out;
  out.key_file = DZ_TRY(KeyFile::create(passphrase, file_id, kdf_, p1, p2, p3));
  if (region_keys_) out.root_material = out.key_file.region_keys;
  out.key_file.region_keys = storage::RegionStoreKeys{};
  return out;
}

Result<std::shared_ptr<DatabaseHandle>, StorageError> DatabaseBuilder::open() && {
  DZ_CHECK(validate());
  const SecretBuffer passphrase = std::move(*passphrase_);
  passphrase_.reset();
  const std::string kf_path = resolved_key_file_path();

  auto file = DZ_TRY(about_file(open_database_file(path_), "database file", path_));
  DZ_CHECK(about_file(storage::lock_file_exclusive(file.get()), "database file", path_));
  auto header_image = DZ_TRY(about_file(read_header_image(file, path_), "database file", path_));
  auto header = DZ_TRY(storage::FileHeader::decode(header_image));
  auto kf_image = DZ_TRY(about_file(read_key_file_image(kf_path), "key file", kf_path));
  KeyFile kf = DZ_TRY(KeyFile::open(kf_image, passphrase.span(), header.file_id));
  // Holding the lock and a key file that opens: replacements of it that a
  // killed process left half done can go.
  remove_stale_temps(kf_path);
  std::optional<storage::RegionStoreKeys> root_material;
  if (region_keys_) root_material = kf.region_keys;
  kf.region_keys = storage::RegionStoreKeys{};

  const storage::Key32 data_mac_key = storage::derive_keyfile_data_mac_key(kf.keys.mac_key);
  const storage::Tag32 key_check = storage::hmac_sha256_key_over_32(kf.keys.mac_key, kf.keys.data_key);
  // Keys that unlock a key file with this file identity but belong to
  // another root key must not reach the transaction manager, which would
  // judge (and might repair) the commit slots under them.
  if (CommitSlots::any_checksum_ok(header.slots) &&
      !CommitSlots::any_matches_key_check(header.slots, key_check, false, kf.keys.mac_key))
    return fail(StorageError(StorageErrorKind::BadPassphrase));
  // A key file whose MAC key derives from the root key requires sealed slots.
  const bool require_sealed = (kf.flags & storage::kKeyFileFlagRootMac) != 0;
  const bool sealed_required = header.sealed_slots_required() || require_sealed;
  // The open refuses a downgraded header before it chooses a slot; refusing
  // it before the mapping keeps a cut file from being grown with zeros.
  if (CommitSlots::downgraded(header.slots, sealed_required))
    return fail(StorageError(StorageErrorKind::SlotDowngradeDetected));
  DZ_CHECK(refuse_truncated(file, path_, header, sealed_required, kf.keys.mac_key));

  auto io = DZ_TRY(io_factory_(std::move(file)));
  auto manager = DZ_TRY(txn::TxnManager::open(std::move(io), kf.keys.data_key, kf.keys.mac_key, kf.page_mac_domain,
                                              cache_size_, sync_mode_, require_sealed));
  if (!storage::tags_equal_ct(manager->commit_record().key_check, key_check))
    return fail(StorageError(StorageErrorKind::BadPassphrase));

  const std::optional<txn::TxnManager::SlotFallback> fallback = manager->slot_fallback();
  HandleParts parts;
  parts.path = path_;
  parts.key_file_path = kf_path;
  parts.manager = std::move(manager);
  parts.file_id = header.file_id;
  parts.audit_key = kf.keys.audit_key;
  parts.key_file = std::move(kf);
  parts.keyfile_data_mac_key = data_mac_key;
  parts.root_material = std::move(root_material);
  parts.audit_settings = audit_;
  parts.secure_delete = secure_delete_;
  return DatabaseHandle::finish_open(std::move(parts), FirstEvent{AuditEvent::DatabaseOpened, opened_detail(fallback)});
}

Result<std::shared_ptr<DatabaseHandle>, StorageError> DatabaseBuilder::create() && {
  DZ_CHECK(validate());
  const SecretBuffer passphrase = std::move(*passphrase_);
  passphrase_.reset();
  const std::string kf_path = resolved_key_file_path();

  // The database itself first: creating over an existing database says that
  // its file exists, not a complaint about its side files.
  if (!path_.empty() && DZ_TRY(about_file(path_present(path_), "database file", path_)))
    return fail(naming_file(StorageError::io(storage::IoError::from_errno(EEXIST)), "database file", path_));
  DZ_CHECK(refuse_existing("key file", kf_path));
  if (!path_.empty()) {
    const fs::path audit_path = audit::audit_log_path(path_);
    DZ_CHECK(refuse_existing("audit log", audit_path.string()));
    DZ_CHECK(refuse_existing("audit rotation journal", audit::rotation_work_path(audit_path).string()));
    DZ_CHECK(refuse_existing("audit upgrade image", audit::upgrade_image_path(audit_path).string()));
    DZ_CHECK(audit::audit_leftover_generations_check(audit_path));
    // Key stores of a deleted database would bind new keys to the wrong
    // file identity.
    DZ_CHECK(refuse_existing("region key store", key_store_path(kf_path, KeyStoreKind::Region)));
    DZ_CHECK(refuse_existing("atom key store", key_store_path(kf_path, KeyStoreKind::Atom)));
  }

  const uint64_t file_id = random_u64();
  NewKeyFile made = DZ_TRY(build_key_file(passphrase.span(), file_id));
  KeyFile& kf = made.key_file;
  const storage::Key32 data_mac_key = storage::derive_keyfile_data_mac_key(kf.keys.mac_key);

  RemovalList created;
  auto file = DZ_TRY(about_file(create_new(path_, true), "database file", path_));
  created.record(path_);
  DZ_CHECK(about_file(storage::lock_file_exclusive(file.get()), "database file", path_));
  DZ_CHECK(about_file(sync_parent_directory(path_), "database file", path_));
  DZ_CHECK(about_file(
      [&]() -> IoResult<void> {
        auto key_file = DZ_TRY(create_new(kf_path, false));
        created.record(kf_path);
        DZ_CHECK(write_all(key_file, kf.encode()));
        DZ_CHECK(sync_data(key_file));
        return sync_parent_directory(kf_path);
      }(),
      "key file", kf_path));

  const storage::Tag32 key_check = storage::hmac_sha256_key_over_32(kf.keys.mac_key, kf.keys.data_key);
  auto io = DZ_TRY(io_factory_(std::move(file)));
  auto manager = DZ_TRY(txn::TxnManager::create(std::move(io), kf.keys.data_key, kf.keys.mac_key, kf.page_mac_domain,
                                                file_id, key_check, cache_size_, sync_mode_));
  HandleParts parts;
  parts.path = path_;
  parts.key_file_path = kf_path;
  parts.manager = std::move(manager);
  parts.file_id = file_id;
  parts.audit_key = kf.keys.audit_key;
  parts.key_file = std::move(kf);
  parts.keyfile_data_mac_key = data_mac_key;
  parts.root_material = std::move(made.root_material);
  parts.audit_settings = audit_;
  parts.secure_delete = secure_delete_;
  const std::vector<uint8_t> detail = {0, static_cast<uint8_t>(kdf_)};
  auto handle = DZ_TRY(DatabaseHandle::finish_open(std::move(parts), FirstEvent{AuditEvent::DatabaseCreated, detail}));
  created.disarm();
  return handle;
}

}  // namespace dz::core
