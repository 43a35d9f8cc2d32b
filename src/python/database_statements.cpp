// Statement methods of `Database`: they run on the binding's SQL connection,
// under the binding's lock, with the interpreter lock released. Arguments
// and parameters are converted first; the guard comes after them.
#include "python/database_methods.hpp"
#include "python/error_mapping.hpp"
#include "python/extract.hpp"
#include "python/query_result.hpp"
#include "python/value_conversion.hpp"
#include "sql/connection/connection.hpp"

namespace dz::py {

namespace {

using sql::Connection;
using sql::ExecutionResult;
using sql::SqlError;
using sql::Value;

struct Statement {
  // The text as the str object caches it in UTF-8: not copied, the caller
  // holds the object for the whole call.
  std::string_view sql;
  std::optional<std::vector<Value>> params;  // none: `params` absent or None
};

PyResult<std::string_view> sql_text(PyObject* sql) {
  if (!PyUnicode_Check(sql)) return py_fail(py_take_string(sql).error());  // the copying reader's refusal
  Py_ssize_t len = 0;
  const char* text = PyUnicode_AsUTF8AndSize(sql, &len);
  if (text == nullptr) return py_fail(PendingError::fetch());
  return std::string_view(text, static_cast<size_t>(len));
}

// Requires: `sql` outlives the returned statement (an argument of the call).
PyResult<Statement> statement_args(PyObject* sql, PyObject* params) {
  Statement s;
  s.sql = DZ_PY_TRY(for_param("sql", sql_text(sql)));
  if (params != nullptr && params != Py_None) s.params = DZ_PY_TRY(for_param("params", sequence_to_values(params)));
  return s;
}

// Runs `work` on the connection: the guard, one more reference to the
// binding, the interpreter lock released, then the binding's lock. When
// `work` found no explicit transaction open and leaves one, `db` began it.
template <class Work>
auto on_connection(const DatabaseState& db, Work&& work) -> PyResult<decltype(work(std::declval<Connection&>()))> {
  std::shared_ptr<DatabaseBinding> binding = DZ_PY_TRY(require_open(db));
  return without_gil([&] {
    std::lock_guard lock(binding->lock);
    Connection& connection = *binding->connection;
    const bool was_open = connection.in_transaction();
    auto outcome = work(connection);
    if (!was_open && connection.in_transaction()) binding->transaction_owner = &db;
    return outcome;
  });
}

ObjResult execution_to_py(ExecutionResult&& r) {
  if (r.is_query()) return wrap_query_result(std::move(r.query()));
  if (r.is_rows_affected()) return PyLong_FromUnsignedLongLong(r.affected());
  Py_RETURN_NONE;
}

const char* const kStatementPos[] = {"sql", "params"};
const ArgumentDescription kExecuteArgs{"Database", "execute", kStatementPos, 1, {}};
const ArgumentDescription kQueryArgs{"Database", "query", kStatementPos, 1, {}};
const char* const kScriptPos[] = {"sql"};
const ArgumentDescription kScriptArgs{"Database", "execute_script", kScriptPos, 1, {}};

}  // namespace

PyObject* db_execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_database(self, [&](DatabaseState& db) -> ObjResult {
    PyObject* slots[2];
    DZ_BIND_ARGS(kExecuteArgs, slots);
    const Statement s = DZ_PY_TRY(statement_args(slots[0], slots[1]));
    auto r = DZ_PY_TRY(on_connection(db, [&](Connection& c) {
      return s.params ? c.execute_params(s.sql, *s.params) : c.execute(s.sql);
    }));
    if (!r) return py_fail(raise_sql_error(r.error()));
    return execution_to_py(std::move(*r));
  });
}

PyObject* db_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_database(self, [&](DatabaseState& db) -> ObjResult {
    PyObject* slots[2];
    DZ_BIND_ARGS(kQueryArgs, slots);
    const Statement s = DZ_PY_TRY(statement_args(slots[0], slots[1]));
    auto r = DZ_PY_TRY(on_connection(db, [&](Connection& c) {
      return c.query_read_only(s.sql, s.params ? std::span<const Value>(*s.params) : std::span<const Value>());
    }));
    if (!r) return py_fail(raise_sql_error(r.error()));
    return wrap_query_result(std::move(*r));
  });
}

PyObject* db_execute_script(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_database(self, [&](DatabaseState& db) -> ObjResult {
    PyObject* slots[1];
    DZ_BIND_ARGS(kScriptArgs, slots);
    const std::string sql = DZ_PY_TRY(for_param("sql", py_take_string(slots[0])));
    sql::ScriptResult outcome = DZ_PY_TRY(on_connection(db, [&](Connection& c) { return c.execute_script(sql); }));
    if (outcome.error) return py_fail(raise_sql_error(*outcome.error));
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(outcome.results.size()));
    if (list == nullptr) return py_fail(PendingError::fetch());
    for (size_t i = 0; i < outcome.results.size(); ++i) {
      auto item = execution_to_py(std::move(outcome.results[i]));
      if (!item) {
        Py_DECREF(list);
        return py_fail(std::move(item).error());
      }
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), *item);
    }
    return list;
  });
}

PyObject* db_tables(PyObject* self, PyObject*) {
  return with_database(self, [&](DatabaseState& db) -> ObjResult {
    // The catalog may have changed through another connection of the file
    // (a memory engine's, say): answer from the committed one, as a
    // statement would; inside a transaction its own catalog answers.
    auto listed = DZ_PY_TRY(on_connection(db, [](Connection& c) -> Result<std::vector<std::string>, SqlError> {
      DZ_CHECK(c.refresh_schema());
      return c.tables();
    }));
    if (!listed) return py_fail(raise_sql_error(listed.error()));
    const std::vector<std::string>& names = *listed;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(names.size()));
    if (list == nullptr) return py_fail(PendingError::fetch());
    for (size_t i = 0; i < names.size(); ++i) {
      PyObject* s = PyUnicode_DecodeUTF8(names[i].data(), static_cast<Py_ssize_t>(names[i].size()), "replace");
      if (s == nullptr) {
        Py_DECREF(list);
        return py_fail(PendingError::fetch());
      }
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), s);
    }
    return list;
  });
}

PyObject* db_in_transaction(PyObject* self, PyObject*) {
  return with_database(self, [&](DatabaseState& db) -> ObjResult {
    std::shared_ptr<DatabaseBinding> binding = DZ_PY_TRY(require_open(db));
    bool open = false;
    {
      // Held only for the read: no Python call runs under the binding's lock.
      std::lock_guard lock(binding->lock);
      open = binding->connection->in_transaction();
    }
    return PyBool_FromLong(open);
  });
}

}  // namespace dz::py
