// Administrative `Database` methods: statistics, the integrity check,
// backup and compaction copies, and the audit-log check and path. They work
// on the database handle directly, not through the SQL connection, which the
// copies only ask whether its own read-write transaction is open.
#include <array>

#include "core/database.hpp"
#include "python/admin_dicts.hpp"
#include "python/database_methods.hpp"
#include "python/error_mapping.hpp"
#include "python/exceptions.hpp"
#include "python/extract.hpp"
#include "sql/connection/connection.hpp"
#include "txn/integrity/issue.hpp"

namespace dz::py {

namespace {

using core::DatabaseHandle;
using HandleRef = std::shared_ptr<DatabaseHandle>;

PyResult<HandleRef> guarded_handle(const DatabaseState& db) {
  auto binding = DZ_PY_TRY(require_open(db));
  return binding->handle;
}

ObjResult none_or_error(const Result<void, storage::StorageError>& r) {
  if (!r) return py_fail(raise_storage_error(r.error()));
  Py_RETURN_NONE;
}

// The check, and its audit event unless `quiet`. The event's detail is the
// number of findings (low 32 bits, little-endian).
Result<txn::IntegrityReport, storage::StorageError> checked_integrity(DatabaseHandle& handle, bool quiet) {
  auto report = DZ_TRY(handle.manager().integrity_check(handle.cancel_token()));
  if (quiet) return report;
  const auto n = static_cast<uint32_t>(report.findings.size());
  const std::array<uint8_t, 4> detail = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                                         static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
  auto appended = handle.append_audit(core::AuditEvent::IntegrityCheckPerformed, detail);
  if (!appended)
    return fail(storage::StorageError::audit_failure_after_operation("integrity check", std::move(appended).error()));
  return report;
}

const char* const kQuietPos[] = {"quiet"};
const ArgumentDescription kIntegrityArgs{"Database", "integrity_check", kQuietPos, 0, {}};
const char* const kDestPos[] = {"dest"};
const ArgumentDescription kBackupArgs{"Database", "backup", kDestPos, 1, {}};
const ArgumentDescription kCompactArgs{"Database", "compact", kDestPos, 1, {}};

// A copy takes the writer role, which the connection's own read-write
// transaction holds even when it has only read: said as such, rather than
// as some other writer's. A read-only transaction holds no writer role and
// does not stop the copy.
PendingError open_transaction_refusal(const ArgumentDescription& desc) {
  return raise_with_category(ExceptionCategory::Programming,
                             std::string(desc.function_name) +
                                 " refuses while a read-write transaction is open, even one that has only read "
                                 "since BEGIN; end it with COMMIT or ROLLBACK first");
}

template <class Copy>
PyObject* copy_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  const ArgumentDescription& desc, Copy copy) {
  return with_database(self, [&](DatabaseState& db) -> ObjResult {
    PyObject* slots[1];
    DZ_BIND_ARGS(desc, slots);
    const std::string dest = DZ_PY_TRY(for_param("dest", py_take_string(slots[0])));
    std::shared_ptr<DatabaseBinding> binding = DZ_PY_TRY(require_open(db));
    const bool writing = without_gil([&] {
      std::lock_guard lock(binding->lock);
      const sql::Connection& c = *binding->connection;
      return c.in_transaction() && !c.in_read_only_transaction();
    });
    if (writing) return py_fail(open_transaction_refusal(desc));
    HandleRef handle = binding->handle;
    auto done = without_gil([&] { return copy(*handle, dest); });
    return none_or_error(done);
  });
}

}  // namespace

PyObject* db_stats(PyObject* self, PyObject*) {
  return with_database(self, [&](DatabaseState& db) -> ObjResult {
    HandleRef handle = DZ_PY_TRY(guarded_handle(db));
    return stats_to_py(handle->manager().commit_record());
  });
}

PyObject* db_integrity_check(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_database(self, [&](DatabaseState& db) -> ObjResult {
    PyObject* slots[1];
    DZ_BIND_ARGS(kIntegrityArgs, slots);
    const bool quiet = slots[0] != nullptr && DZ_PY_TRY(for_param("quiet", py_take_bool(slots[0])));
    HandleRef handle = DZ_PY_TRY(guarded_handle(db));
    auto report = without_gil([&] { return checked_integrity(*handle, quiet); });
    if (!report) return py_fail(raise_storage_error(report.error()));
    return integrity_report_to_py(*report);
  });
}

PyObject* db_backup(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return copy_to(self, args, nargs, kwnames, kBackupArgs,
                 [](DatabaseHandle& h, const std::string& dest) { return h.backup(dest); });
}

PyObject* db_compact(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return copy_to(self, args, nargs, kwnames, kCompactArgs,
                 [](DatabaseHandle& h, const std::string& dest) { return h.compact(dest); });
}

PyObject* db_verify_audit_log(PyObject* self, PyObject*) {
  return with_database(self, [&](DatabaseState& db) -> ObjResult {
    HandleRef handle = DZ_PY_TRY(guarded_handle(db));
    auto verified = without_gil([&] { return handle->verify_audit_log(); });
    if (!verified) return py_fail(raise_storage_error(verified.error()));
    return chain_verification_to_py(*verified);
  });
}

PyObject* db_audit_log_path(PyObject* self, PyObject*) {
  return with_database(self, [&](DatabaseState& db) -> ObjResult {
    HandleRef handle = DZ_PY_TRY(guarded_handle(db));
    const auto path = handle->audit_log_path();
    if (!path) Py_RETURN_NONE;
    PyObject* s = PyUnicode_DecodeUTF8(path->data(), static_cast<Py_ssize_t>(path->size()), "replace");
    if (s == nullptr) return py_fail(PendingError::fetch());
    return s;
  });
}

}  // namespace dz::py
