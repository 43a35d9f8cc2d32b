// Passphrase and key-escrow methods of `Database`. Every passphrase is
// copied into a buffer that wipes itself on every path out of the call.
#include "core/database.hpp"
#include "core/key_restore.hpp"
#include "python/database_methods.hpp"
#include "python/error_mapping.hpp"
#include "python/extract.hpp"

namespace dz::py {

namespace {

using HandleRef = std::shared_ptr<core::DatabaseHandle>;

const char* const kVerifyPos[] = {"passphrase"};
const ArgumentDescription kVerifyArgs{"Database", "verify_passphrase", kVerifyPos, 1, {}};
const char* const kChangePos[] = {"old", "new"};
const ArgumentDescription kChangeArgs{"Database", "change_passphrase", kChangePos, 2, {}};
const char* const kExportPos[] = {"db_pass", "backup_pass", "dest"};
const ArgumentDescription kExportArgs{"Database", "export_key_backup", kExportPos, 3, {}};
const char* const kRestorePos[] = {"backup", "backup_pass", "new_db_pass", "db_path"};
const ArgumentDescription kRestoreArgs{"Database", "restore_key_from_backup", kRestorePos, 4, {}};

PyResult<SecretBuffer> secret_param(const char* name, PyObject* obj) { return for_param(name, py_take_secret(obj)); }

PyResult<HandleRef> guarded_handle(const DatabaseState& db) {
  auto binding = DZ_PY_TRY(require_open(db));
  return binding->handle;
}

ObjResult none_or_error(const Result<void, storage::StorageError>& r) {
  if (!r) return py_fail(raise_storage_error(r.error()));
  Py_RETURN_NONE;
}

}  // namespace

PyObject* db_verify_passphrase(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_database(self, [&](DatabaseState& db) -> ObjResult {
    PyObject* slots[1];
    DZ_BIND_ARGS(kVerifyArgs, slots);
    const SecretBuffer passphrase = DZ_PY_TRY(secret_param("passphrase", slots[0]));
    HandleRef handle = DZ_PY_TRY(guarded_handle(db));
    auto ok = without_gil([&] { return handle->verify_passphrase(passphrase.span()); });
    if (!ok) return py_fail(raise_storage_error(ok.error()));
    return PyBool_FromLong(*ok);
  });
}

PyObject* db_change_passphrase(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_database(self, [&](DatabaseState& db) -> ObjResult {
    PyObject* slots[2];
    DZ_BIND_ARGS(kChangeArgs, slots);
    const SecretBuffer old_pass = DZ_PY_TRY(secret_param("old", slots[0]));
    const SecretBuffer new_pass = DZ_PY_TRY(secret_param("new", slots[1]));
    HandleRef handle = DZ_PY_TRY(guarded_handle(db));
    return none_or_error(without_gil([&] { return handle->change_passphrase(old_pass.span(), new_pass.span()); }));
  });
}

PyObject* db_export_key_backup(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_database(self, [&](DatabaseState& db) -> ObjResult {
    PyObject* slots[3];
    DZ_BIND_ARGS(kExportArgs, slots);
    const SecretBuffer db_pass = DZ_PY_TRY(secret_param("db_pass", slots[0]));
    const SecretBuffer backup_pass = DZ_PY_TRY(secret_param("backup_pass", slots[1]));
    const std::string dest = DZ_PY_TRY(for_param("dest", py_take_string(slots[2])));
    HandleRef handle = DZ_PY_TRY(guarded_handle(db));
    return none_or_error(
        without_gil([&] { return handle->export_key_backup(db_pass.span(), backup_pass.span(), dest); }));
  });
}

PyObject* db_restore_key_from_backup(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry([&]() -> ObjResult {
    PyObject* slots[4];
    DZ_BIND_ARGS(kRestoreArgs, slots);
    const std::string backup = DZ_PY_TRY(for_param("backup", py_take_string(slots[0])));
    const SecretBuffer backup_pass = DZ_PY_TRY(secret_param("backup_pass", slots[1]));
    const SecretBuffer new_pass = DZ_PY_TRY(secret_param("new_db_pass", slots[2]));
    const std::string db_path = DZ_PY_TRY(for_param("db_path", py_take_string(slots[3])));
    return none_or_error(without_gil(
        [&] { return core::restore_key_from_backup(backup, backup_pass.span(), new_pass.span(), db_path); }));
  });
}

}  // namespace dz::py
