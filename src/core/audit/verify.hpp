// The reading side of the audit log: verifying one generation's chain, and
// the whole retained history across generations. Nothing here writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "core/file_ops.hpp"
#include "core/audit/format.hpp"
#include "storage/error.hpp"

namespace dz::core::audit {

struct ChainVerification {
  // Broken when `break_at` is set; intact otherwise. Errors are the error
  // side of the result that carries this.
  std::optional<uint64_t> break_at;
  uint64_t entries_verified = 0;
  uint64_t declared_count = 0;
  bool chain_valid = true;
  std::optional<uint64_t> first_sequence;
  std::optional<uint64_t> last_sequence;
  AuditHeader header;
  ChainValue final_tip{};

  bool intact() const { return !break_at.has_value(); }
};

struct HistoryGeneration {
  std::filesystem::path path;
  uint32_t number = 0;
  FileDesc file;
  uint64_t size = 0;
  AuditHeader header;
};

struct AuditHistory {
  std::vector<HistoryGeneration> generations;  // ascending by number
  bool malformed = false;
};

struct GenerationReport {
  std::filesystem::path path;
  uint32_t generation = 0;
  ChainVerification verification;

  bool chain_valid() const { return verification.chain_valid; }
};

// Fails while a rotation or an upgrade is waiting for recovery, because the
// files on disk are then not a history anyone vouches for.
Result<void, storage::StorageError> audit_recovery_pending_check(const std::filesystem::path& audit_path);

// Reads and checks a generation header from the start of the file.
Result<AuditHeader, storage::StorageError> read_audit_header(const FileDesc& file);

Result<ChainVerification, storage::StorageError> verify_generation_file(const FileDesc& file, const AuditKey& key);
Result<ChainVerification, storage::StorageError> verify_chain_at(const std::filesystem::path& path,
                                                                 const AuditKey& key);
Result<AuditHistory, storage::StorageError> read_audit_history(const std::filesystem::path& database_path);
// Reports newest first.
Result<std::vector<GenerationReport>, storage::StorageError> verify_audit_history(const AuditHistory& history,
                                                                                  const AuditKey& key,
                                                                                  uint64_t file_id);

}  // namespace dz::core::audit
