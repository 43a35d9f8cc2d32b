// `.audit`: the verified listing of the audit history and the chain report.
//
// The listing copies the key and opens the generation files under the audit
// log's lock, then verifies and prints without it; because an append or a
// rotation may happen meanwhile, every entry printed is checked again
// against the snapshot that was verified.
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "cli/commands/dot_command.hpp"
#include "core/audit/entry.hpp"

namespace dz::cli {

namespace {

using storage::IoErrorKind;
using storage::StorageError;

StorageError invalid_data(std::string text) { return StorageError::io_message(IoErrorKind::InvalidData, std::move(text)); }

std::string generation_name(const std::filesystem::path& p) {
  std::string name = p.filename().string();
  return utf8_lossy(name.empty() ? p.string() : name);
}

// Prints every entry; the first failure (verification or write) ends it.
Result<uint64_t, StorageError> list_entries(const core::AuditSnapshot& snap, uint64_t file_id, Writer& out,
                                            bool& write_failed) {
  if (snap.header_shortfall != 0)
    return fail(invalid_data(fmt::format("audit history was short by {} entries when opened", snap.header_shortfall)));
  auto reports = DZ_TRY(core::audit::AuditLog::verify_history(snap.history, snap.key, file_id));
  for (const auto& r : reports) {
    if (!r.chain_valid()) return fail(invalid_data(fmt::format("audit generation {} failed authentication", r.generation)));
    if (r.verification.entries_verified < r.verification.declared_count)
      return fail(invalid_data(fmt::format("audit generation {} is shorter than its header count", r.generation)));
  }
  const StorageError changed = invalid_data("audit history changed while its verified snapshot was read");
  uint64_t total = 0;
  const auto& gens = snap.history.generations;
  for (size_t gi = gens.size(); gi-- > 0;) {
    const auto& g = gens[gi];
    const core::audit::GenerationReport* report = nullptr;
    for (const auto& r : reports)
      if (r.generation == g.number) report = &r;
    if (report == nullptr) return fail(changed);
    core::audit::AuditFileReader reader(g.file);
    core::audit::ChainValue previous = g.header.chain_start();
    uint64_t offset = core::audit::kHeaderSize, count = 0, last_seq = 0;
    bool header_printed = false;
    while (offset < g.size) {
      auto entry = DZ_TRY(core::audit::AuditEntry::parse(reader, offset, g.size));
      if (!entry) return fail(changed);
      if (!core::audit::chain_tag_matches(snap.key, previous, entry->covered, entry->tag)) return fail(changed);
      if (count > 0 && entry->sequence != last_seq + 1) return fail(changed);
      previous = entry->tag;
      last_seq = entry->sequence;
      offset = entry->next_offset;
      ++count;
      if (total == UINT64_MAX) return fail(invalid_data("audit entry count overflow"));
      ++total;
      std::string text;
      if (!header_printed) {
        text += fmt::format("-- {} --\n", generation_name(g.path));
        header_printed = true;
      }
      std::string detail = core::audit::AuditEventDetail::decode(entry->event_type, entry->detail()).display();
      text += fmt::format("[seq={:>4}] {:>20} {}{}{}\n", entry->sequence, entry->time_ns,
                          core::audit::audit_event_name(entry->event_type), detail.empty() ? "" : "  ", detail);
      if (auto w = out.write(text); !w) {
        write_failed = true;
        return fail(StorageError::io_message(IoErrorKind::Other, w.error()));
      }
    }
    if (count != report->verification.entries_verified) return fail(changed);
  }
  return total;
}

}  // namespace

bool cmd_audit_listing(core::DatabaseHandle& db, Writer& out) {
  auto snap = db.audit_snapshot();
  if (!snap) {
    (void)out.write(fmt::format("Error verifying audit history: {}\n", snap.error().display()));
    return false;
  }
  if (!*snap) {
    (void)out.write("Audit logging is not enabled.\n");
    return true;
  }
  bool write_failed = false;
  auto total = list_entries(**snap, db.file_id(), out, write_failed);
  if (!total) {
    if (!write_failed) (void)out.write(fmt::format("Error verifying audit history: {}\n", total.error().display()));
    return false;
  }
  auto w = out.write(*total == 0 ? std::string("No audit entries.\n") : fmt::format("Total: {} entries\n", *total));
  return w.has_value();
}

bool cmd_audit_report(core::DatabaseHandle& db, Writer& out) {
  auto snap = db.audit_snapshot();
  if (!snap || !*snap) {
    StorageError e = snap ? StorageError::io_message(IoErrorKind::Other, "audit logging is not enabled") : snap.error();
    (void)out.write(fmt::format("Error: {}\n", e.display()));
    return false;
  }
  auto reports = core::audit::AuditLog::verify_history((*snap)->history, (*snap)->key, db.file_id());
  if (!reports) {
    (void)out.write(fmt::format("Error: {}\n", reports.error().display()));
    return false;
  }
  uint64_t shortfall = db.audit_counter(), verified = 0;
  bool broken = false;
  auto put = [&](const std::string& s) { return out.write(s).has_value(); };
  for (const auto& r : *reports) {
    const auto& v = r.verification;
    std::string name = generation_name(r.path);
    verified += v.entries_verified;
    if (r.chain_valid()) {
      if (!put(fmt::format("{}: valid ({} entries)\n", name, v.entries_verified))) return false;
      if (v.declared_count > v.entries_verified) {
        uint64_t add = v.declared_count - v.entries_verified;
        shortfall = shortfall > UINT64_MAX - add ? UINT64_MAX : shortfall + add;
      }
      continue;
    }
    broken = true;
    if (!put(fmt::format("{}: BROKEN\n", name))) return false;
    if (v.break_at && !put(fmt::format("  chain break at sequence: {}\n", *v.break_at))) return false;
    if (v.declared_count != v.entries_verified &&
        !put(fmt::format("  header declared {}, verified {} before the break\n", v.declared_count, v.entries_verified)))
      return false;
  }
  if (!put(fmt::format("Entries verified: {}\n", verified))) return false;
  if (!put(fmt::format("HMAC chain: {}\n", broken ? "BROKEN" : "valid"))) return false;
  std::string consistency =
      shortfall > 0 ? fmt::format("Header-count consistency: short by {} entries (count is not authenticated)\n", shortfall)
                    : std::string("Header-count consistency: no mismatch observed (not an anti-rollback guarantee)\n");
  if (!put(consistency)) return false;
  return !broken && shortfall == 0;
}

}  // namespace dz::cli
