// The ANN segment methods of `Database`: persisting a column's ANN index
// and reporting how the cached one is served. Both run on the binding's SQL
// connection with the interpreter lock released.
#include <mutex>

#include "python/database_methods.hpp"
#include "python/error_mapping.hpp"
#include "python/extract.hpp"
#include "sql/connection/connection.hpp"

namespace dz::py {

namespace {

const char* const kAnnPos[] = {"table", "column"};
const ArgumentDescription kPersistArgs{"Database", "persist_ann_index", kAnnPos, 2, {}};
const ArgumentDescription kStatusArgs{"Database", "ann_cache_status", kAnnPos, 2, {}};

struct Names {
  std::string table;
  std::string column;
};

PyResult<Names> names_args(PyObject* table, PyObject* column) {
  Names n;
  n.table = DZ_PY_TRY(for_param("table", py_take_string(table)));
  n.column = DZ_PY_TRY(for_param("column", py_take_string(column)));
  return n;
}

template <class Work>
auto on_connection(const DatabaseState& db, Work&& work)
    -> PyResult<decltype(work(std::declval<sql::Connection&>()))> {
  std::shared_ptr<DatabaseBinding> binding = DZ_PY_TRY(require_open(db));
  return without_gil([&] {
    std::lock_guard lock(binding->lock);
    return work(*binding->connection);
  });
}

PyObject* digest(const std::array<uint8_t, 32>& d) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(d.data()), 32);
}

// A dict of the given items; each value reference is taken over (released
// when a creation failed).
ObjResult make_dict(std::initializer_list<std::pair<const char*, PyObject*>> items) {
  PyObject* dict = PyDict_New();
  bool failed = dict == nullptr;
  for (const auto& [key, value] : items) {
    if (!failed && (value == nullptr || PyDict_SetItemString(dict, key, value) != 0)) failed = true;
    Py_XDECREF(value);
  }
  if (failed) {
    Py_XDECREF(dict);
    return py_fail(PendingError::fetch());
  }
  return dict;
}

}  // namespace

PyObject* db_persist_ann_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_database(self, [&](DatabaseState& db) -> ObjResult {
    PyObject* slots[2];
    DZ_BIND_ARGS(kPersistArgs, slots);
    const Names n = DZ_PY_TRY(names_args(slots[0], slots[1]));
    auto m = DZ_PY_TRY(on_connection(db, [&](sql::Connection& c) { return c.persist_ann_index(n.table, n.column); }));
    if (!m) return py_fail(raise_sql_error(m.error()));
    return make_dict({{"segment_b3", digest(m->segment_b3)},
                      {"content_fingerprint", digest(m->content_fingerprint)},
                      {"n", PyLong_FromUnsignedLongLong(m->n)},
                      {"dim", PyLong_FromLong(m->dim)},
                      {"metric_tag", PyLong_FromLong(m->metric_tag)},
                      {"chunk_count", PyLong_FromUnsignedLong(m->chunk_count)}});
  });
}

PyObject* db_ann_cache_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_database(self, [&](DatabaseState& db) -> ObjResult {
    PyObject* slots[2];
    DZ_BIND_ARGS(kStatusArgs, slots);
    const Names n = DZ_PY_TRY(names_args(slots[0], slots[1]));
    auto s = DZ_PY_TRY(on_connection(db, [&](sql::Connection& c) { return c.ann_cache_status(n.table, n.column); }));
    if (!s) return py_fail(raise_sql_error(s.error()));
    if (!*s) Py_RETURN_NONE;
    const sql::AnnCacheStatus& st = **s;
    if (st.loaded) {
      return make_dict({{"source", PyUnicode_FromString("loaded")},
                        {"segment_b3", digest(st.segment_b3)},
                        {"generation", PyLong_FromUnsignedLongLong(st.generation)}});
    }
    PyObject* refusal = nullptr;
    if (st.refusal) {
      refusal = PyUnicode_DecodeUTF8(st.refusal->data(), Py_ssize_t(st.refusal->size()), "replace");
    } else {
      refusal = Py_NewRef(Py_None);
    }
    return make_dict({{"source", PyUnicode_FromString("built")},
                      {"refusal", refusal},
                      {"generation", PyLong_FromUnsignedLongLong(st.generation)}});
  });
}

}  // namespace dz::py
