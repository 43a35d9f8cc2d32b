#include "core/audit/audit_log.hpp"

#include <openssl/rand.h>

#include <cstdlib>
#include <limits>

#include "base/le.hpp"
#include "base/secure.hpp"
#include "core/audit/entry.hpp"
#include "core/audit/generations.hpp"
#include "core/audit/rotation_recovery.hpp"
#include "base/utf8.hpp"

namespace dz::core::audit {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

StorageError invalid_input(std::string message) {
  return StorageError::io_message(IoErrorKind::InvalidInput, std::move(message));
}
StorageError invalid_data_error(std::string message) {
  return StorageError::io_message(IoErrorKind::InvalidData, std::move(message));
}
IoError other_error(std::string message) { return io_message(IoErrorKind::Other, std::move(message)); }

template <class T>
Result<T, StorageError> lift(IoResult<T> r) {
  if (!r) return fail(StorageError(std::move(r).error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

StorageError generations_not_contiguous() {
  return invalid_data_error("audit generations are missing, malformed, or non-contiguous");
}

// Creates a file holding only a header, durable with its directory entry;
// nothing is left behind when a step fails.
IoResult<FileDesc> create_with_header(const fs::path& path, const AuditHeader& header) {
  FileDesc f = DZ_TRY(create_new(path, true));
  const auto bytes = header.encode();
  IoResult<void> step = write_all(f, bytes);
  if (step) step = sync_data(f);
  if (step) step = sync_parent_directory(path);
  if (step) return f;
  f.reset();
  IoResult<void> cleanup = remove_file(path);
  if (cleanup) cleanup = sync_parent_directory(path);
  if (!cleanup)
    return fail(other_error("audit header creation failed (" + step.error().display() + "); cleanup also failed (" +
                            cleanup.error().display() + ")"));
  return fail(std::move(step).error());
}

uint64_t random_rotation_id() {
  uint64_t id = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) {
    // A failing random source in libcrypto means the process cannot make any
    // key material either; there is no meaningful way to continue.
    std::abort();
  }
  return id;
}

}  // namespace

AuditLog::AuditLog(fs::path path, uint64_t file_id, const AuditKey& key, const AuditSettings& settings)
    : path_(std::move(path)), settings_(settings), key_(key), file_id_(file_id) {}

AuditLog::~AuditLog() {
  if (provisional_) delete_provisional_files();
  secure_zero(key_.data(), key_.size());
  live_.reset();
}

void AuditLog::delete_provisional_files() {
  // The open that created this log did not complete: the log must not
  // outlive it, or the next creation would find stale audit files.
  live_.reset();
  (void)recover_rotation(path_, key_);
  auto listing = list_generations(path_);
  if (listing) {
    for (auto it = listing->generations.rbegin(); it != listing->generations.rend(); ++it)
      if (ensure_regular_file(it->path)) (void)remove_file(it->path);
  }
  (void)sync_parent_directory(path_);
}

// ---- Opening ----

Result<std::unique_ptr<AuditLog>, StorageError> AuditLog::open_or_create(const fs::path& audit_path, uint64_t file_id,
                                                                         const AuditKey& key,
                                                                         const AuditSettings& settings,
                                                                         bool require_v2, uint32_t version_for_new) {
  DZ_CHECK(scan_rotation_dir(audit_path, key));
  const bool exists = DZ_TRY(lift(path_present(audit_path)));
  if (exists) return load_generations(audit_path, file_id, key, settings, require_v2);
  return create_log(audit_path, file_id, key, settings, version_for_new);
}

Result<std::unique_ptr<AuditLog>, StorageError> AuditLog::create_log(const fs::path& audit_path, uint64_t file_id,
                                                                     const AuditKey& key,
                                                                     const AuditSettings& settings, uint32_t version) {
  if (settings.max_rotated_files == 0) return fail(invalid_input("audit max_rotated_files must be at least 1"));
  DZ_CHECK(scan_rotation_dir(audit_path, key));
  if (DZ_TRY(lift(path_present(upgrade_image_path(audit_path)))))
    return fail(invalid_data_error("an incomplete audit upgrade exists beside the new audit path"));
  DZ_CHECK(audit_leftover_generations_check(audit_path));

  AuditHeader header;
  header.version = version;
  header.file_id = file_id;
  header.created = audit_now_ns();
  std::unique_ptr<AuditLog> log(new AuditLog(audit_path, file_id, key, settings));
  log->live_ = DZ_TRY(lift(create_with_header(audit_path, header)));
  log->version_ = version;
  log->live_created_ = header.created;
  log->provisional_ = true;
  return log;
}

Result<std::unique_ptr<AuditLog>, StorageError> AuditLog::load_generations(const fs::path& audit_path,
                                                                           uint64_t file_id, const AuditKey& key,
                                                                           const AuditSettings& settings,
                                                                           bool require_v2) {
  if (settings.max_rotated_files == 0) return fail(invalid_input("audit max_rotated_files must be at least 1"));
  DZ_CHECK(scan_rotation_dir(audit_path, key));
  DZ_CHECK(resolve_stale_upgrade_image(audit_path));

  std::unique_ptr<AuditLog> log(new AuditLog(audit_path, file_id, key, settings));
  FileDesc live = DZ_TRY(lift(open_regular(audit_path, true)));
  const AuditHeader header = DZ_TRY(read_audit_header(live));
  if (header.file_id != file_id) return fail(StorageError(StorageError::Kind::KeyFileMismatch));
  if (require_v2 && header.version != 2)
    return fail(invalid_data_error("audit-log downgrade detected: this database requires a v2 audit header"));

  // Walk the entries to find where the chain stands. Tags are checked by
  // verification, not here: the writer only needs the tip to chain onto.
  const uint64_t length = DZ_TRY(lift(file_size(live)));
  AuditFileReader reader(live);
  ChainValue tip = header.chain_start();
  uint64_t last_sequence = 0, count = 0, valid_end = kHeaderSize, offset = kHeaderSize;
  while (offset < length) {
    auto entry = DZ_TRY(AuditEntry::parse(reader, offset, length));
    if (entry) {
      last_sequence = entry->sequence;
      tip = entry->tag;
      valid_end = offset = entry->next_offset;
      ++count;
      continue;
    }
    auto next = DZ_TRY(find_entry_magic(reader, offset + 1, length));
    if (!next) break;
    offset = *next;
  }

  // A torn last append leaves a prefix of an entry: cut it so the next entry
  // follows the last whole one. Other trailing bytes are not ours to remove.
  if (valid_end < length) {
    bool torn = length - valid_end < 4;
    if (!torn) {
      uint8_t head[4];
      const size_t got = DZ_TRY(lift(read_at(live, valid_end, head)));
      torn = got == sizeof head && load_u32(head) == kEntryMagic;
    }
    if (torn) {
      DZ_CHECK(lift(truncate_to(live, valid_end)));
      DZ_CHECK(lift(sync_data(live)));
    }
  }
  DZ_CHECK(lift(seek_end(live)));

  log->tip_ = tip;
  log->live_count_ = count;
  log->last_sequence_ = last_sequence;
  log->live_created_ = header.created;
  log->header_shortfall_ = header.declared_count > count ? header.declared_count - count : 0;
  log->live_ = std::move(live);
  log->version_ = header.version;
  if (count == 0) DZ_CHECK(log->resume_sequence_from_rotated(header));
  return log;
}

Result<void, StorageError> AuditLog::resume_sequence_from_rotated(const AuditHeader& live_header) {
  // The live file is empty, typically because the process stopped between a
  // rotation and the entry that caused it; the sequence goes on from the
  // newest rotated generation that has entries.
  auto listing = DZ_TRY(lift(list_generations(path_)));
  if (!listing.well_formed_for_writer()) return fail(generations_not_contiguous());
  last_sequence_ = 0;
  AuditHeader newer = live_header;
  for (size_t k = 1; k < listing.generations.size(); ++k) {
    const ChainVerification v = DZ_TRY(verify_chain_at(listing.generations[k].path, key_));
    if (!v.intact() || v.header.file_id != file_id_)
      return fail(invalid_data_error("cannot resume sequence from an invalid audit predecessor"));
    if (newer.version == 2 && v.header.version == 2 && newer.seed != v.final_tip)
      return fail(invalid_data_error("audit predecessor seed does not match the older segment tip"));
    if (v.last_sequence) {
      last_sequence_ = *v.last_sequence;
      return {};
    }
    newer = v.header;
  }
  return {};
}

Result<void, StorageError> audit_leftover_generations_check(const fs::path& audit_path) {
  auto listing = DZ_TRY(lift(list_generations(audit_path)));
  bool leftover = listing.malformed;
  for (const Generation& g : listing.generations) leftover = leftover || g.number != 0;
  if (leftover)
    return fail(
        invalid_data_error("cannot create a new audit log while retained or malformed rotated generations remain"));
  return {};
}

Result<void, StorageError> resolve_stale_upgrade_image(const fs::path& audit_path) {
  const fs::path image = upgrade_image_path(audit_path);
  if (!DZ_TRY(lift(path_present(image)))) return {};
  if (!DZ_TRY(lift(path_present(audit_path))))
    return fail(invalid_data_error("audit upgrade image exists without a live audit log"));
  DZ_CHECK(lift(ensure_regular_file(audit_path)));
  DZ_CHECK(lift(ensure_regular_file(image)));
  // The rename never happened, so the live file is the whole truth.
  DZ_CHECK(lift(remove_file(image)));
  return lift(sync_parent_directory(image));
}

Result<void, StorageError> AuditLog::scan_rotation_dir(const fs::path& audit_path, const AuditKey& key) {
  return lift(recover_rotation(audit_path, key));
}

Result<void, StorageError> AuditLog::discard_upgrade_image(const fs::path& audit_path) {
  return resolve_stale_upgrade_image(audit_path);
}

Result<void, StorageError> AuditLog::verify_rotation_records(const fs::path& audit_path) {
  return audit_recovery_pending_check(audit_path);
}

Result<ChainVerification, StorageError> AuditLog::verify_chain(const fs::path& generation_file, const AuditKey& key) {
  return verify_chain_at(generation_file, key);
}

Result<AuditHistory, StorageError> AuditLog::read_history(const fs::path& database_path) {
  return read_audit_history(database_path);
}

Result<std::vector<GenerationReport>, StorageError> AuditLog::verify_history(const AuditHistory& history,
                                                                             const AuditKey& key, uint64_t file_id) {
  return verify_audit_history(history, key, file_id);
}

// ---- Appending ----

Result<void, StorageError> AuditLog::append(uint16_t event_type, std::span<const uint8_t> detail) {
  if (unusable_)
    return fail(
        invalid_data_error("audit writer is unavailable after an incomplete append or rotation; reopen the database"));
  if (detail.size() > kMaxDetail) return fail(invalid_input("audit entry detail exceeds 65535 bytes"));
  if (last_sequence_ == kMax64) return fail(invalid_data_error("audit sequence number overflow"));
  if (auto r = recover_rotation(path_, key_); !r) {
    unusable_ = true;
    return fail(StorageError(std::move(r).error()));
  }
  if (!live_.valid()) {
    unusable_ = true;
    return fail(invalid_data_error("audit writer has no live file; reopen the database"));
  }
  auto length = seek_end(live_);
  if (!length) {
    unusable_ = true;
    return fail(StorageError(std::move(length).error()));
  }
  if (live_count_ != 0 && *length >= settings_.max_file_size) {
    if (auto r = rotate(); !r) {
      unusable_ = true;
      return fail(StorageError(std::move(r).error()));
    }
  }
  return append_entry(event_type, detail);
}

Result<void, StorageError> AuditLog::append_entry(uint16_t event_type, std::span<const uint8_t> detail) {
  if (live_count_ == kMax64) return fail(invalid_data_error("audit entry count overflow"));
  const uint64_t sequence = last_sequence_ + 1;
  const std::vector<uint8_t> covered = entry_covered_bytes(audit_now_ns(), sequence, event_type, detail);
  const ChainValue tag = chain_tag(key_, tip_, covered);

  const uint64_t start = DZ_TRY(lift(seek_end(live_)));
  uint8_t magic[4];
  store_u32(magic, kEntryMagic);
  IoResult<void> written = write_all(live_, magic);
  if (written) written = write_all(live_, covered);
  if (written) written = write_all(live_, tag);
  if (written) written = sync_data(live_);
  if (!written) {
    // Take the partial entry back so the file ends on a whole entry again.
    IoResult<void> undo = truncate_to(live_, start);
    if (undo) {
      if (auto s = seek_to(live_, start); !s) undo = fail(std::move(s).error());
    }
    if (undo) undo = sync_data(live_);
    if (undo) return fail(StorageError(std::move(written).error()));
    unusable_ = true;
    return fail(StorageError(other_error("audit append failed (" + written.error().display() +
                                         "); rollback also failed (" + undo.error().display() + ")")));
  }

  last_sequence_ = sequence;
  tip_ = tag;
  ++live_count_;
  // The count in the header is advisory: rewritten in place, never synced on
  // its own. If it cannot be written the file is no longer what we think.
  uint8_t count[8];
  store_u64(count, live_count_);
  if (!write_all_at(live_, kHeaderCountOffset, count)) unusable_ = true;
  return {};
}

Result<void, StorageError> AuditLog::append_path_event(uint16_t event_type, const fs::path& path) {
  const std::string& native = path.native();
  const std::string text =
      utf8_lossy(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(native.data()), native.size()));
  if (text.size() >= 65536) return fail(invalid_input("audit path detail exceeds 65535 bytes"));
  return append(event_type, text_detail(text));
}

// ---- Rotation ----

Result<void, IoError> AuditLog::rotate() {
  DZ_CHECK(sync_data(live_));
  AuditHeader successor_header;
  successor_header.version = version_;
  successor_header.file_id = file_id_;
  successor_header.created = audit_now_ns();
  successor_header.seed = version_ == 2 ? tip_ : ChainValue{};

  const fs::path work = rotation_work_path(path_);
  DZ_CHECK(make_directory(work));
  DZ_CHECK(sync_parent_directory(path_));

  {
    auto created = create_with_header(work / "new", successor_header);
    if (!created) {
      (void)discard_rotation(path_);
      return fail(std::move(created).error());
    }
  }

  auto listing = list_generations(path_);
  if (!listing) {
    if (auto d = discard_rotation(path_); !d) return fail(rotation_and_rollback_failed(listing.error(), d.error()));
    return fail(std::move(listing).error());
  }
  if (!listing->well_formed_for_writer()) {
    (void)discard_rotation(path_);
    return fail(invalid_data("audit generations are missing, malformed, or non-contiguous"));
  }

  RotationRecord record;
  record.rotation_id = random_rotation_id();
  record.time_ns = audit_now_ns();
  record.retention = settings_.max_rotated_files;
  for (const Generation& g : listing->generations) record.generations.push_back(g.number);
  if (auto w = write_rotation_record(work / "prepared", kPreparedTag, record, key_); !w) {
    (void)discard_rotation(path_);
    return fail(std::move(w).error());
  }

  FileDesc successor;
  if (auto published = publish_rotation(record, successor); !published) {
    successor.reset();
    if (auto back = roll_back_rotation(path_, record); !back)
      return fail(rotation_and_rollback_failed(published.error(), back.error()));
    return fail(std::move(published).error());
  }

  // The committed record is durable: from here the rotation is finished
  // forward, and the writer already works on the new live file.
  live_ = std::move(successor);
  tip_ = successor_header.chain_start();
  live_count_ = 0;
  live_created_ = successor_header.created;
  return roll_forward_rotation(path_, record);
}

Result<void, IoError> AuditLog::publish_rotation(const RotationRecord& record, FileDesc& successor) {
  const fs::path work = rotation_work_path(path_);
  auto staged = [&](uint32_t g) { return work / ("generation-" + std::to_string(g)); };
  for (uint32_t g : record.generations) {
    DZ_CHECK(ensure_regular_file(generation_path(path_, g)));
    DZ_CHECK(rename_path(generation_path(path_, g), staged(g)));
  }
  DZ_CHECK(ensure_regular_file(work / "new"));
  DZ_CHECK(rename_path(work / "new", path_));
  for (uint32_t g : record.generations)
    if (g < record.retention) DZ_CHECK(rename_path(staged(g), generation_path(path_, g + 1)));
  successor = DZ_TRY(open_regular(path_, true));
  DZ_TRY(seek_end(successor));
  DZ_CHECK(sync_parent_directory(path_));
  DZ_CHECK(sync_directory_itself(work));
  return write_rotation_record(work / "committed", kCommittedTag, record, key_);
}

// ---- Upgrade ----

Result<bool, StorageError> AuditLog::upgrade_to_v2() {
  if (unusable_ || !live_.valid())
    return fail(invalid_data_error("audit writer is unavailable; reopen the database before upgrading"));
  DZ_CHECK(audit_recovery_pending_check(path_));
  if (version_ == 2) return false;

  AuditHeader header;
  header.version = 2;
  header.file_id = file_id_;
  header.created = live_created_;
  header.declared_count = live_count_;
  // Zero seed: a version-1 chain starts from zeros, so every tag stays valid.
  const mode_t mode = DZ_TRY(lift(file_mode(live_)));
  const uint64_t live_length = DZ_TRY(lift(file_size(live_)));
  DZ_TRY(lift(seek_to(live_, kHeaderSize)));

  const fs::path image = upgrade_image_path(path_);
  auto remove_image = [&]() -> IoResult<void> {
    if (DZ_TRY(path_present(image))) DZ_CHECK(remove_file(image));
    return sync_parent_directory(image);
  };
  auto write_image = [&]() -> IoResult<void> {
    FileDesc f = DZ_TRY(create_new(image, true));
    const auto head = header.encode();
    DZ_CHECK(write_all(f, head));
    std::vector<uint8_t> buf(64 * 1024);
    for (uint64_t copied = kHeaderSize; copied < live_length;) {
      const size_t got = DZ_TRY(read_some_all(live_, buf));
      if (got == 0) break;
      DZ_CHECK(write_all(f, std::span<const uint8_t>(buf).first(got)));
      copied += got;
    }
    DZ_CHECK(set_mode(f, mode));
    DZ_CHECK(sync_all(f));
    f.reset();
    return sync_parent_directory(image);
  };
  if (auto w = write_image(); !w) {
    if (auto r = remove_image(); !r) {
      unusable_ = true;
      return fail(StorageError(rotation_and_rollback_failed(w.error(), r.error())));
    }
    return fail(StorageError(std::move(w).error()));
  }

  live_.reset();
  if (auto renamed = rename_path(image, path_); !renamed) {
    IoError error = std::move(renamed).error();
    if (auto r = remove_image(); !r) {
      unusable_ = true;
      error = rotation_and_rollback_failed(error, r.error());
    }
    auto reopened = open_regular(path_, true);
    if (!reopened) {
      unusable_ = true;
      return fail(StorageError(other_error("audit upgrade failed (" + error.display() +
                                           "); reopening the original also failed (" + reopened.error().display() +
                                           ")")));
    }
    if (auto s = seek_end(*reopened); !s) {
      reopened->reset();
      unusable_ = true;
      return fail(StorageError(other_error("audit upgrade failed (" + error.display() +
                                           "); seeking the original also failed (" + s.error().display() + ")")));
    }
    live_ = std::move(*reopened);
    return fail(StorageError(std::move(error)));
  }

  auto reopened = open_regular(path_, true);
  if (!reopened) {
    unusable_ = true;
    return fail(StorageError(std::move(reopened).error()));
  }
  if (auto s = seek_end(*reopened); !s) {
    unusable_ = true;
    return fail(StorageError(std::move(s).error()));
  }
  auto dir_synced = sync_parent_directory(path_);
  live_ = std::move(*reopened);
  version_ = 2;
  if (!dir_synced) {
    unusable_ = true;
    return fail(StorageError(std::move(dir_synced).error()));
  }
  return true;
}

}  // namespace dz::core::audit
