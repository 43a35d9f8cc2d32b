#include "core/audit/verify.hpp"

#include "core/audit/entry.hpp"
#include "core/audit/generations.hpp"

namespace dz::core::audit {

namespace fs = std::filesystem;
using storage::StorageError;

Result<void, StorageError> audit_recovery_pending_check(const fs::path& audit_path) {
  auto work = path_present(rotation_work_path(audit_path));
  if (!work) return fail(StorageError(std::move(work).error()));
  if (*work)
    return fail(StorageError(invalid_data("audit rotation recovery is pending; reopen the database before verification")));
  auto image = path_present(upgrade_image_path(audit_path));
  if (!image) return fail(StorageError(std::move(image).error()));
  if (*image)
    return fail(StorageError(invalid_data("audit upgrade recovery is pending; reopen the database before verification")));
  return {};
}

Result<AuditHeader, StorageError> read_audit_header(const FileDesc& file) {
  std::array<uint8_t, kHeaderSize> bytes{};
  auto got = read_at(file, 0, bytes);
  if (!got) return fail(StorageError(std::move(got).error()));
  if (*got < bytes.size())
    return fail(StorageError(io_message(IoErrorKind::UnexpectedEof, "failed to fill whole buffer")));
  AuditHeader h = AuditHeader::decode(bytes);
  if (h.magic != kHeaderMagic) return fail(StorageError::invalid_magic(kHeaderMagic, h.magic));
  if (h.version != 1 && h.version != 2) return fail(StorageError::unsupported_version(h.version));
  return h;
}

Result<ChainVerification, StorageError> verify_generation_file(const FileDesc& file, const AuditKey& key) {
  ChainVerification v;
  v.header = DZ_TRY(read_audit_header(file));
  v.declared_count = v.header.declared_count;
  v.final_tip = v.header.chain_start();
  auto size = file_size(file);
  if (!size) return fail(StorageError(std::move(size).error()));
  const uint64_t end = *size;
  if (end <= kHeaderSize) return v;

  auto broken_at = [&v](uint64_t sequence) {
    v.break_at = sequence;
    v.chain_valid = false;
    return v;
  };
  AuditFileReader reader(file);
  const ChainMac mac(key);
  uint64_t offset = kHeaderSize;
  while (offset < end) {
    auto entry = DZ_TRY(AuditEntry::parse(reader, offset, end));
    if (entry) {
      if (!mac.matches(v.final_tip, entry->covered, entry->tag)) return broken_at(entry->sequence);
      if (v.first_sequence && entry->sequence != *v.first_sequence + v.entries_verified)
        return broken_at(entry->sequence);
      if (!v.first_sequence) v.first_sequence = entry->sequence;
      v.last_sequence = entry->sequence;
      v.final_tip = entry->tag;
      ++v.entries_verified;
      offset = entry->next_offset;
      continue;
    }
    // Nothing parses here. Bytes that hold no further entry are a torn tail;
    // a parseable entry after them means entries were damaged or removed.
    uint64_t from = offset + 1;
    for (;;) {
      auto magic = DZ_TRY(find_entry_magic(reader, from, end));
      if (!magic) return v;
      if (DZ_TRY(AuditEntry::parse(reader, *magic, end))) return broken_at(v.last_sequence.value_or(0) + 1);
      from = *magic + 1;
    }
  }
  return v;
}

Result<ChainVerification, StorageError> verify_chain_at(const fs::path& path, const AuditKey& key) {
  auto file = open_regular(path, false);
  if (!file) return fail(StorageError(std::move(file).error()));
  return verify_generation_file(*file, key);
}

Result<AuditHistory, StorageError> read_audit_history(const fs::path& database_path) {
  const fs::path a = audit_log_path(database_path);
  DZ_CHECK(audit_recovery_pending_check(a));
  auto listing = list_generations(a);
  if (!listing) return fail(StorageError(std::move(listing).error()));
  if (listing->generations.empty())
    return fail(StorageError(invalid_data("audit history is missing; no live or retained generation remains")));
  AuditHistory history;
  history.malformed = listing->malformed;
  for (const Generation& g : listing->generations) {
    HistoryGeneration h;
    h.path = g.path;
    h.number = g.number;
    auto file = open_regular(g.path, false);
    if (!file) return fail(StorageError(std::move(file).error()));
    h.file = std::move(*file);
    auto size = file_size(h.file);
    if (!size) return fail(StorageError(std::move(size).error()));
    h.size = *size;
    if (h.size < kHeaderSize) return fail(StorageError(invalid_data("audit file is shorter than its header")));
    h.header = DZ_TRY(read_audit_header(h.file));
    history.generations.push_back(std::move(h));
  }
  return history;
}

namespace {

void invalidate(ChainVerification& v) {
  v.chain_valid = false;
  if (!v.break_at && v.first_sequence) v.break_at = v.first_sequence;
}

}  // namespace

Result<std::vector<GenerationReport>, StorageError> verify_audit_history(const AuditHistory& history,
                                                                         const AuditKey& key, uint64_t file_id) {
  std::vector<GenerationReport> reports;  // ascending by number, i.e. newest first
  for (const HistoryGeneration& g : history.generations) {
    GenerationReport r;
    r.path = g.path;
    r.generation = g.number;
    r.verification = DZ_TRY(verify_generation_file(g.file, key));
    reports.push_back(std::move(r));
  }
  if (reports.empty()) return reports;

  if (reports.front().generation != 0 || history.malformed) invalidate(reports.front().verification);

  for (size_t i = 0; i + 1 < reports.size(); ++i) {
    ChainVerification& newer = reports[i].verification;
    const ChainVerification& older = reports[i + 1].verification;
    if (reports[i + 1].generation != reports[i].generation + 1) {
      invalidate(newer);
    } else if (newer.chain_valid && older.chain_valid && newer.header.version == 2 && older.header.version == 2 &&
               newer.header.seed != older.final_tip) {
      invalidate(newer);
    }
  }

  // Last sequence of the last valid report with entries, oldest to newest.
  bool have_last = false;
  uint64_t last = 0;
  for (auto it = reports.rbegin(); it != reports.rend(); ++it) {
    ChainVerification& v = it->verification;
    if (!v.chain_valid) {
      have_last = false;
    } else if (v.first_sequence) {
      if (have_last && *v.first_sequence != last + 1) {
        invalidate(v);
        have_last = false;
      } else {
        have_last = true;
        last = *v.last_sequence;
      }
    }
  }

  for (auto& r : reports)
    if (r.verification.header.file_id != file_id) invalidate(r.verification);
  return reports;
}

}  // namespace dz::core::audit
