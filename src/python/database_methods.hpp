// The method entries of `Database`, defined by area (lifecycle and
// statements, administration, keys) and gathered into one method table.
#pragma once

#include "python/binding.hpp"
#include "python/database_binding.hpp"

namespace dz::core {
class DatabaseHandle;
}

namespace dz::py {

// Runs a method body with a shared borrow of the `Database` object.
template <class Body>
PyObject* with_database(PyObject* self, Body&& body) {
  return run_entry([&]() -> ObjResult {
    SharedBorrow b(borrow_counter<DatabaseState>(self));
    if (!b.ok()) return py_fail(SharedBorrow::conflict());
    return body(native<DatabaseState>(self));
  });
}

// Binds the fast-call arguments of a method into `slots`.
#define DZ_BIND_ARGS(desc, slots)                                      \
  if (!bind_fastcall(desc, args, nargs, kwnames, slots)) return py_fail(PendingError::fetch())

// Statements.
PyObject* db_execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_execute_script(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_tables(PyObject* self, PyObject*);
PyObject* db_in_transaction(PyObject* self, PyObject*);

// Memory capabilities.
PyObject* db_memory(PyObject* self, PyObject*);

// ANN segments.
PyObject* db_persist_ann_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_ann_cache_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Administration.
PyObject* db_stats(PyObject* self, PyObject*);
PyObject* db_integrity_check(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_backup(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_compact(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_verify_audit_log(PyObject* self, PyObject*);
PyObject* db_audit_log_path(PyObject* self, PyObject*);

// Keys.
PyObject* db_verify_passphrase(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_change_passphrase(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_export_key_backup(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* db_restore_key_from_backup(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace dz::py
