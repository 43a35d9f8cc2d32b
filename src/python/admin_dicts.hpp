// The dicts the administrative `Database` methods return: storage
// statistics, the integrity report and the audit-chain check.
#pragma once

#include "python/pending_error.hpp"

namespace dz::storage {
struct CommitRecord;
}
namespace dz::txn {
struct IntegrityReport;
}
namespace dz::core::audit {
struct ChainVerification;
}

namespace dz::py {

ObjResult stats_to_py(const storage::CommitRecord& record);
// Kinds 0 to 4 (commit slots), 6 (page tag) and 7 (checksum) count as
// tampering; every other finding is damage or an inconsistency.
ObjResult integrity_report_to_py(const txn::IntegrityReport& report);
ObjResult chain_verification_to_py(const core::audit::ChainVerification& verification);

}  // namespace dz::py
