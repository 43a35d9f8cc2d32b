// `.compact`, `.verify` and `.rekey`: the open database's maintenance
// operations.
#include <fmt/format.h>

#include "cli/commands/dot_command.hpp"
#include "cli/startup/passphrase_prompt.hpp"
#include "txn/integrity/issue.hpp"

namespace dz::cli {

namespace {

void say_text(Writer& out, std::string_view text) { (void)out.write(text); }

// Findings that mean the bytes on disk were altered: the first eight kinds
// except an unreadable page.
bool bytes_altered(txn::IntegrityKind kind) {
  auto k = static_cast<uint8_t>(kind);
  return k <= static_cast<uint8_t>(txn::IntegrityKind::ChecksumMismatch) && kind != txn::IntegrityKind::PageReadFailed;
}

}  // namespace

bool cmd_compact(const Args& args, core::DatabaseHandle& db, Writer& out) {
  if (args.empty()) {
    say_text(out, "Usage: .compact PATH\n");
    return false;
  }
  auto r = db.compact(std::string(args[0]));
  if (!r) {
    say_text(out, fmt::format("Error: {}\n", r.error().display()));
    return false;
  }
  say_text(out, fmt::format("Compacted to: {}\n", args[0]));
  return true;
}

bool cmd_verify(core::DatabaseHandle& db, Writer& out) {
  auto report = db.manager().integrity_check(db.cancel_token());
  if (!report) {
    say_text(out, fmt::format("Error: {}\n", report.error().display()));
    return false;
  }
  say_text(out, fmt::format("Pages checked: {}\n", report->pages_checked));
  if (report->findings.empty()) {
    say_text(out, "No errors found.\n");
    return true;
  }
  say_text(out, fmt::format("Errors found: {}\n", report->findings.size()));
  size_t altered = 0;
  for (const auto& f : report->findings) {
    say_text(out, fmt::format("  {}\n", f.display()));
    if (bytes_altered(f.kind)) ++altered;
  }
  if (altered != 0) say_text(out, fmt::format("{} of those mean the bytes on disk were altered, not merely unreadable.\n", altered));
  return false;
}

std::optional<SecretText> cmd_rekey(core::DatabaseHandle& db, Writer& out) {
  auto current = prompt_passphrase("Current passphrase: ");
  if (!current) {
    say_text(out, fmt::format("Error: {}\n", current.error()));
    return std::nullopt;
  }
  auto fresh = prompt_passphrase("New passphrase: ");
  if (!fresh) {
    say_text(out, fmt::format("Error: {}\n", fresh.error()));
    return std::nullopt;
  }
  auto confirm = prompt_passphrase("Confirm new passphrase: ");
  if (!confirm) {
    say_text(out, fmt::format("Error: {}\n", confirm.error()));
    return std::nullopt;
  }
  if (!ct_equal(fresh->bytes(), confirm->bytes())) {
    say_text(out, "Error: passphrases do not match\n");
    return std::nullopt;
  }
  auto r = db.change_passphrase(current->bytes(), fresh->bytes());
  if (!r) {
    say_text(out, fmt::format("Error: {}\n", r.error().display()));
    return std::nullopt;
  }
  say_text(out, "Passphrase changed successfully.\n");
  return std::move(*fresh);
}

}  // namespace dz::cli

namespace dz::cli {

bool cmd_upgrade(core::DatabaseHandle& db, Writer& out) {
  auto r = db.upgrade_format_policy();
  if (!r) {
    say_text(out, fmt::format("Error: {}\n", r.error().display()));
    return false;
  }
  say_text(out, fmt::format("Tables refreshed: {}\n", r->tables_refreshed));
  say_text(out, fmt::format("Commit slots: {}\n", r->header_flag_set ? "sealed V1, header flag set" : "resealed, flag pending"));
  say_text(out, fmt::format("Audit log: {}\n", r->audit_upgraded ? "upgraded to v2" : "already current (or disabled)"));
  return true;
}

}  // namespace dz::cli
