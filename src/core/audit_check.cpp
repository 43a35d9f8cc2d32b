// The audit-log check of an open database. The walk runs under the audit
// mutex: an append halfway through it would otherwise look like a torn tail.
#include "core/audit/format.hpp"
#include "core/database.hpp"

namespace dz::core {

Result<audit::ChainVerification, StorageError> DatabaseHandle::verify_audit_log() {
  std::lock_guard lock(audit_mu_);
  if (!audit_)
    return fail(StorageError(IoError::custom(IoErrorKind::Unsupported, "audit logging is not enabled")));
  const std::filesystem::path live = audit::audit_log_path(path_);
  DZ_CHECK(audit::AuditLog::verify_rotation_records(live));
  const audit::AuditKey key = audit_->key_copy();  // wipes itself
  return audit::AuditLog::verify_chain(live, key);
}

std::optional<std::string> DatabaseHandle::audit_log_path() const {
  if (audit_ == nullptr || path_.empty()) return std::nullopt;
  return audit::audit_log_path(path_).string();
}

}  // namespace dz::core
