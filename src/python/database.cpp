#include "python/database.hpp"

#include "core/database.hpp"
#include "python/cancel_token.hpp"
#include "python/class_builder.hpp"
#include "python/database_methods.hpp"
#include "python/database_options.hpp"
#include "python/exceptions.hpp"
#include "python/extract.hpp"
#include "python/open_databases.hpp"

namespace dz::py {

namespace {

// ---------------------------------------------------------------- lifecycle

PendingError wrong_thread() {
  return raise_with_category(ExceptionCategory::Programming,
                             "Database operations must run on the thread that opened the handle; pass its Memory or "
                             "MemoryMaintenance capability across threads instead");
}

// Rolls back the transaction this object began, then drops its references;
// the database closes with the last one.
PyObject* close_exclusive(PyObject* self) {
  return run_entry([&]() -> ObjResult {
    ExclusiveBorrow b(borrow_counter<DatabaseState>(self));
    if (!b.ok()) return py_fail(ExclusiveBorrow::conflict());
    DatabaseState& db = native<DatabaseState>(self);
    std::shared_ptr<DatabaseBinding> binding = std::move(db.binding);
    std::shared_ptr<void> memory = std::move(db.memory);
    db.binding.reset();
    db.memory.reset();
    if (binding) without_gil([&] { end_owned_transaction(*binding, db); });
    Py_RETURN_NONE;
  });
}

PyObject* db_close(PyObject* self, PyObject*) { return close_exclusive(self); }

const char* const kExitPos[] = {"_exc_type", "_exc_value", "_traceback"};
const ArgumentDescription kExitArgs{"Database", "__exit__", kExitPos, 0, {}};

PyObject* db_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[3];
  {
    EntryGuard guard;
    if (!bind_fastcall(kExitArgs, args, nargs, kwnames, slots)) return nullptr;
  }
  PyObject* closed = close_exclusive(self);
  if (closed == nullptr) return nullptr;
  Py_DECREF(closed);
  Py_RETURN_FALSE;
}

PyObject* db_enter(PyObject* self, PyObject*) {
  return with_database(self, [&](DatabaseState& db) -> ObjResult {
    if (db.owner_thread != current_thread_id()) return py_fail(wrong_thread());
    return Py_NewRef(self);
  });
}

PyObject* db_is_closed(PyObject* self, void*) {
  return with_database(self, [](DatabaseState& db) -> ObjResult { return PyBool_FromLong(!db.binding); });
}

PyObject* db_repr(PyObject* self) {
  return with_database(self, [](DatabaseState& db) -> ObjResult {
    return PyUnicode_FromString(db.binding ? "Database(open)" : "Database(closed)");
  });
}

// ---------------------------------------------------------------- cancellation

const char* const kTokenPos[] = {"token"};
const ArgumentDescription kSetCancelArgs{"Database", "set_cancel", kTokenPos, 0, {}};

PyObject* db_set_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_database(self, [&](DatabaseState& db) -> ObjResult {
    PyObject* slots[1];
    DZ_BIND_ARGS(kSetCancelArgs, slots);
    CancelFlag flag;
    if (slots[0] != nullptr && slots[0] != Py_None) flag = DZ_PY_TRY(for_param("token", cancel_flag_from_py(slots[0])));
    auto binding = DZ_PY_TRY(require_open(db));
    binding->handle->set_cancel(std::move(flag));
    Py_RETURN_NONE;
  });
}

// An object collected while open ends its transaction as `close` would:
// the other objects sharing the connection outlive it.
void db_dealloc(PyObject* self) {
  DatabaseState& db = native<DatabaseState>(self);
  if (db.binding) without_gil([&] { end_owned_transaction(*db.binding, db); });
  destroy_instance<DatabaseState>(self);
}

PyMethodDef kMethods[] = {
    {"execute", fastcall(db_execute), METH_FASTCALL | METH_KEYWORDS,
     "execute($self, sql, params=None)\n--\n\n"
     "Execute one statement (optionally with positional `$1..$N` params). Returns\n"
     "rows-affected (int), a `QueryResult`, or `None`."},
    {"query", fastcall(db_query), METH_FASTCALL | METH_KEYWORDS,
     "query($self, sql, params=None)\n--\n\n"
     "Run a query (optionally with positional params) and return all rows."},
    {"execute_script", fastcall(db_execute_script), METH_FASTCALL | METH_KEYWORDS,
     "execute_script($self, sql)\n--\n\n"
     "Execute `;`-separated statements; returns one result per completed statement.\n"
     "Stops and raises at the first error (completed statements persist)."},
    {"set_cancel", fastcall(db_set_cancel), METH_FASTCALL | METH_KEYWORDS,
     "set_cancel($self, token=None)\n--\n\n"
     "Install a token for subsequent SQL, memory, and integrity work on every\n"
     "handle sharing this database, or clear it. A tripped token stays tripped."},
    {"tables", db_tables, METH_NOARGS, "tables($self)\n--\n\nNames of the user tables."},
    {"in_transaction", db_in_transaction, METH_NOARGS,
     "in_transaction($self)\n--\n\nWhether an explicit transaction is open."},
    {"memory", db_memory, METH_NOARGS,
     "memory($self)\n--\n\nOpen the memory engine over this database (shares the underlying storage)."},
    {"memory_maintenance", db_memory_maintenance, METH_NOARGS,
     "memory_maintenance($self)\n--\n\n"
     "Open model-free inventory, verification, and erasure for existing memory data."},
    {"persist_ann_index", fastcall(db_persist_ann_index), METH_FASTCALL | METH_KEYWORDS,
     "persist_ann_index($self, table, column)\n--\n\n"
     "Freeze the ANN index for a VECTOR `column` of `table` into a persisted\n"
     "segment so a later cold open LOADs it instead of rebuilding by full scan.\n"
     "Returns the segment manifest dict."},
    {"ann_cache_status", fastcall(db_ann_cache_status), METH_FASTCALL | METH_KEYWORDS,
     "ann_cache_status($self, table, column)\n--\n\n"
     "How a VECTOR `column`'s ANN queries are served: `None` if nothing is cached,\n"
     "else the source dict plus `{\"generation\": int}`."},
    {"stats", db_stats, METH_NOARGS,
     "stats($self)\n--\n\n"
     "Storage statistics: `{tree_depth, entry_count, total_pages, high_water_mark, merkle_root}`."},
    {"integrity_check", fastcall(db_integrity_check), METH_FASTCALL | METH_KEYWORDS,
     "integrity_check($self, quiet=False)\n--\n\n"
     "Verify page integrity. Returns counts plus every finding's stable kind,\n"
     "message, and tamper classification. `quiet=True` writes no audit entry."},
    {"backup", fastcall(db_backup), METH_FASTCALL | METH_KEYWORDS,
     "backup($self, dest)\n--\n\nWrite a consistent encrypted copy of the database to `dest`."},
    {"compact", fastcall(db_compact), METH_FASTCALL | METH_KEYWORDS,
     "compact($self, dest)\n--\n\nWrite a compacted (free-space-reclaimed) copy of the database to `dest`."},
    {"verify_passphrase", fastcall(db_verify_passphrase), METH_FASTCALL | METH_KEYWORDS,
     "verify_passphrase($self, passphrase)\n--\n\n"
     "Whether `passphrase` unwraps this database, read from the key file."},
    {"change_passphrase", fastcall(db_change_passphrase), METH_FASTCALL | METH_KEYWORDS,
     "change_passphrase($self, old, new)\n--\n\n"
     "Re-wrap the root key under a new passphrase (data is not re-encrypted)."},
    {"export_key_backup", fastcall(db_export_key_backup), METH_FASTCALL | METH_KEYWORDS,
     "export_key_backup($self, db_pass, backup_pass, dest)\n--\n\n"
     "Export an encrypted key escrow (under its own `backup_pass`) for disaster\n"
     "recovery; restore later with `restore_key_from_backup` if the DB passphrase\n"
     "is lost. Requires the current DB passphrase."},
    {"restore_key_from_backup", fastcall(db_restore_key_from_backup), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "restore_key_from_backup(backup, backup_pass, new_db_pass, db_path)\n--\n\n"
     "Recreate a key file from an escrow `backup` under `new_db_pass`, for the\n"
     "database at `db_path`. Static: no open handle needed."},
    {"verify_audit_log", db_verify_audit_log, METH_NOARGS,
     "verify_audit_log($self)\n--\n\n"
     "Verify the live audit segment's HMAC chain (on by default for file\n"
     "databases): `{entries_verified, chain_valid, chain_break_at}`. This\n"
     "single-segment check does not authenticate the mutable header count or\n"
     "provide an anti-rollback guarantee."},
    {"audit_log_path", db_audit_log_path, METH_NOARGS,
     "audit_log_path($self)\n--\n\n"
     "Path of the live HMAC-chained audit segment, or `None` if disabled\n"
     "(in-memory DBs)."},
    {"close", db_close, METH_NOARGS,
     "close($self)\n--\n\n"
     "Release this handle's connection and database reference. Later calls raise.\n"
     "Other handles over the same file are unaffected; the file is released once\n"
     "the last of them, and any memory or maintenance capability they built, has dropped."},
    {"__enter__", db_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", fastcall(db_exit), METH_FASTCALL | METH_KEYWORDS,
     "__exit__($self, _exc_type=None, _exc_value=None, _traceback=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"is_closed", db_is_closed, nullptr, "True once `close` has run on this handle; other handles are unaffected.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassSpec kSpec{"Database",
                      nullptr,
                      "An open encrypted database on one long-lived connection, so transaction state\n"
                      "persists across calls. Operations are pinned to the creating thread; final\n"
                      "destruction is safe on any thread.",
                      sizeof(Instance<DatabaseState>),
                      nullptr,
                      db_repr,
                      nullptr,
                      db_dealloc,
                      kMethods,
                      kGetSet};

// ---------------------------------------------------------------- connect

const char* const kConnectPos[] = {"path"};
const KeywordParam kConnectKw[] = {{"key", true}, {"create", false}, {"region_keys", false}, {"options", false}};
const ArgumentDescription kConnectArgs{nullptr, "connect", kConnectPos, 0, kConnectKw};

PyResult<ConnectRequest> connect_request(PyObject* const* a) {
  ConnectRequest req;
  if (a[0] != nullptr && a[0] != Py_None) req.path = DZ_PY_TRY(for_param("path", py_take_string(a[0])));
  req.key = DZ_PY_TRY(for_param("key", py_take_secret(a[1])));
  if (a[2] != nullptr && a[2] != Py_None) req.create = DZ_PY_TRY(for_param("create", py_take_bool(a[2])));
  if (a[3] != nullptr) req.region_keys = DZ_PY_TRY(for_param("region_keys", py_take_bool(a[3])));
  if (a[4] != nullptr && a[4] != Py_None)
    req.options = DZ_PY_TRY(for_param("options", database_options_from_py(a[4])));
  return req;
}

PyObject* connect(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry([&]() -> ObjResult {
    PyObject* slots[5];
    DZ_BIND_ARGS(kConnectArgs, slots);
    const ConnectRequest req = DZ_PY_TRY(connect_request(slots));
    auto state = without_gil([&] { return connect_database(req); });
    if (!state) return py_fail(std::move(state).error());
    return wrap_database(std::move(*state));
  });
}

}  // namespace

PyMethodDef kConnectDef = {
    "connect", fastcall(connect), METH_FASTCALL | METH_KEYWORDS,
    "connect(path=None, *, key, create=None, region_keys=False, options=None)\n--\n\n"
    "Open or create an encrypted database. `path=None` (or `\":memory:\"`) is in-memory;\n"
    "`create=None` opens an existing file else creates a new one. `region_keys=True`\n"
    "enables per-region wrap keys (required for encrypted memory regions). `options`\n"
    "is a `DatabaseOptions` of create-time security/durability knobs. Two `connect` calls\n"
    "to one file on one thread share one connection and its transaction: a ROLLBACK\n"
    "through one undoes a write acknowledged through the other. Closing a `Database`\n"
    "(or leaving its `with` block, or its being collected) rolls back the transaction\n"
    "begun through it, so the others' later writes commit on their own."};

PyTypeObject* database_type() {
  static TypeCell cell(kSpec);
  return cell.get();
}

ObjResult wrap_database(DatabaseState&& state) {
  PyTypeObject* type = database_type();
  if (type == nullptr) return py_fail(PendingError::fetch());
  PyObject* obj = make_instance(type, std::move(state));
  if (obj == nullptr) return py_fail(PendingError::fetch());
  return obj;
}

}  // namespace dz::py
