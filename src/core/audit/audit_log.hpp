// The audit log of one on-disk database: the writer that appends chained
// entries to the live file and rotates it, its opening (recovery, torn-tail
// cut, sequence resume, creation) and the upgrade of a version-1 log. The
// database handle owns it behind its own mutex; nothing here locks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "core/file_ops.hpp"
#include "core/audit/format.hpp"
#include "core/audit/verify.hpp"
#include "storage/error.hpp"

namespace dz::core::audit {

using storage::StorageError;

struct AuditSettings {
  bool enabled = true;
  uint64_t max_file_size = 10'485'760;  // the live file rotates at this size
  uint32_t max_rotated_files = 3;       // rotated generations kept
};

// Key-file policy flags that concern the audit log.
inline constexpr uint16_t kPolicyAuthenticatedFormat = 1u << 0;
inline constexpr uint16_t kPolicyAuditV2Required = 1u << 1;

class AuditLog {
 public:
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;
  // Releasing a provisional log deletes its files; every release wipes the key.
  ~AuditLog();

  // Opens the log at `audit_path` when its live file exists, else creates a
  // new one (provisional until `confirm_first_event`). `version_for_new` is
  // the header version a new log gets; `require_v2` refuses a version-1 log.
  static Result<std::unique_ptr<AuditLog>, StorageError> open_or_create(const std::filesystem::path& audit_path,
                                                                        uint64_t file_id, const AuditKey& key,
                                                                        const AuditSettings& settings,
                                                                        bool require_v2, uint32_t version_for_new);

  // Loads an existing log: recovery, stale image, header, entry walk, tail
  // cut and sequence resume.
  static Result<std::unique_ptr<AuditLog>, StorageError> load_generations(const std::filesystem::path& audit_path,
                                                                          uint64_t file_id, const AuditKey& key,
                                                                          const AuditSettings& settings,
                                                                          bool require_v2);

  // Finishes or undoes a rotation that an earlier process left unfinished.
  static Result<void, StorageError> scan_rotation_dir(const std::filesystem::path& audit_path, const AuditKey& key);
  // Removes an upgrade image left by an interrupted upgrade.
  static Result<void, StorageError> discard_upgrade_image(const std::filesystem::path& audit_path);
  // Fails while a rotation or an upgrade awaits recovery.
  static Result<void, StorageError> verify_rotation_records(const std::filesystem::path& audit_path);

  static Result<ChainVerification, StorageError> verify_chain(const std::filesystem::path& generation_file,
                                                              const AuditKey& key);
  static Result<AuditHistory, StorageError> read_history(const std::filesystem::path& database_path);
  static Result<std::vector<GenerationReport>, StorageError> verify_history(const AuditHistory& history,
                                                                            const AuditKey& key, uint64_t file_id);

  // Appends one event; rotates first when the live file is full.
  Result<void, StorageError> append(uint16_t event_type, std::span<const uint8_t> detail);
  // Appends an event whose detail is a path, stored as UTF-8 text.
  Result<void, StorageError> append_path_event(uint16_t event_type, const std::filesystem::path& path);
  // Rewrites a version-1 live file as version 2; false when already version 2.
  Result<bool, StorageError> upgrade_to_v2();
  // The creating operation's first event is durable: the log stays on release.
  void confirm_first_event() { provisional_ = false; }

  const std::filesystem::path& path() const { return path_; }
  uint64_t file_id() const { return file_id_; }
  const ChainValue& tip() const { return tip_; }
  uint64_t last_sequence() const { return last_sequence_; }
  uint64_t live_count() const { return live_count_; }
  uint64_t live_created() const { return live_created_; }
  uint64_t header_shortfall() const { return header_shortfall_; }
  uint32_t version() const { return version_; }
  bool unusable() const { return unusable_; }
  bool provisional() const { return provisional_; }
  const AuditSettings& settings() const { return settings_; }
  // A copy of the audit key for verification outside the handle's lock; the
  // caller wipes it.
  AuditKey key_copy() const { return key_; }

 private:
  AuditLog(std::filesystem::path path, uint64_t file_id, const AuditKey& key, const AuditSettings& settings);

  static Result<std::unique_ptr<AuditLog>, StorageError> create_log(const std::filesystem::path& audit_path,
                                                                    uint64_t file_id, const AuditKey& key,
                                                                    const AuditSettings& settings, uint32_t version);
  Result<void, StorageError> resume_sequence_from_rotated(const AuditHeader& live_header);
  Result<void, IoError> rotate();
  Result<void, IoError> publish_rotation(const struct RotationRecord& record, FileDesc& successor);
  Result<void, StorageError> append_entry(uint16_t event_type, std::span<const uint8_t> detail);
  void delete_provisional_files();

  std::filesystem::path path_;
  AuditSettings settings_;
  AuditKey key_{};
  ChainValue tip_{};
  uint64_t last_sequence_ = 0;
  uint64_t live_count_ = 0;
  uint64_t file_id_ = 0;
  uint64_t live_created_ = 0;
  uint64_t header_shortfall_ = 0;
  FileDesc live_;
  uint32_t version_ = 2;
  bool unusable_ = false;
  bool provisional_ = false;
};

// Refuses to start a new log while rotated generations of an old one remain.
Result<void, StorageError> audit_leftover_generations_check(const std::filesystem::path& audit_path);
// When an upgrade image exists: requires the live file and removes the image.
Result<void, StorageError> resolve_stale_upgrade_image(const std::filesystem::path& audit_path);

}  // namespace dz::core::audit
