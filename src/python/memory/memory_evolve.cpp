// The maintenance writes and reports of `Memory` that work on one region's
// atoms as a whole: evolve (similarity links and importance of one atom)
// and summarize (counts per kind, page by page).
#include "mem/maint/evolve.hpp"
#include "mem/maint/summary_page.hpp"
#include "python/extract.hpp"
#include "python/memory/memory_handle.hpp"

namespace dz::py {

namespace {

const char* const kEvolvePos[] = {"region", "atom_id", "neighbors", "max_distance"};
const char* const kSummarizePos[] = {"region", "since_micros"};
const KeywordParam kSummarizeKw[] = {{"after_kind", false}, {"limit", false}};
const ArgumentDescription kEvolveArgs{"Memory", "evolve", kEvolvePos, 4, {}};
const ArgumentDescription kSummarizeArgs{"Memory", "summarize", kSummarizePos, 2, kSummarizeKw};

// Sets the items in order; consumes each value. False with an error set.
bool put_all(PyObject* dict, std::initializer_list<std::pair<const char*, PyObject*>> items) {
  bool ok = true;
  for (const auto& [key, value] : items) {
    if (ok) ok = value != nullptr && PyDict_SetItemString(dict, key, value) == 0;
    Py_XDECREF(value);
  }
  return ok;
}

ObjResult summary_row_to_dict(const mem::SummaryEntry& row) {
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return py_fail(PendingError::fetch());
  if (!put_all(dict, {{"kind", PyUnicode_FromStringAndSize(row.kind.data(), static_cast<Py_ssize_t>(row.kind.size()))},
                      {"count", PyLong_FromUnsignedLongLong(row.count)},
                      {"earliest", PyLong_FromLongLong(row.earliest)},
                      {"latest", PyLong_FromLongLong(row.latest)},
                      {"avg_importance", PyFloat_FromDouble(row.avg_importance)},
                      {"avg_confidence", PyFloat_FromDouble(row.avg_confidence)}})) {
    Py_DECREF(dict);
    return py_fail(PendingError::fetch());
  }
  return dict;
}

}  // namespace

PyObject* memory_evolve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return memory_method<4>(kEvolveArgs, self, args, nargs, kw, [&](mem::MemoryEngine& engine, PyObject** a) -> ObjResult {
    const std::string region = DZ_PY_TRY(region_arg(a[0], "region"));
    const int64_t atom_id = DZ_PY_TRY(for_param("atom_id", py_take_i64(a[1])));
    const uint64_t neighbors = DZ_PY_TRY(for_param("neighbors", py_take_u64(a[2])));
    const float max_distance = static_cast<float>(DZ_PY_TRY(for_param("max_distance", py_take_f64(a[3]))));
    const mem::EvolveOutcome outcome = DZ_PY_TRY(
        from_engine(without_gil([&] { return mem::evolve(engine, region, atom_id, neighbors, max_distance); })));
    PyObject* dict = PyDict_New();
    if (dict == nullptr) return py_fail(PendingError::fetch());
    if (!put_all(dict, {{"links_added", PyLong_FromUnsignedLongLong(outcome.links_added)},
                        {"importance", PyFloat_FromDouble(outcome.importance)}})) {
      Py_DECREF(dict);
      return py_fail(PendingError::fetch());
    }
    return dict;
  });
}

PyObject* memory_summarize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return memory_method<4>(kSummarizeArgs, self, args, nargs, kw, [&](mem::MemoryEngine& engine, PyObject** a) -> ObjResult {
    const std::string region = DZ_PY_TRY(region_arg(a[0], "region"));
    mem::SummaryRequest request;
    request.since_micros = DZ_PY_TRY(for_param("since_micros", py_take_i64(a[1])));
    if (a[2] != nullptr && a[2] != Py_None) request.after_kind = DZ_PY_TRY(for_param("after_kind", py_take_string(a[2])));
    if (a[3] != nullptr) request.limit = DZ_PY_TRY(for_param("limit", py_take_u64(a[3])));
    mem::SummaryPage page = DZ_PY_TRY(from_engine(without_gil([&] { return mem::summarize(engine, region, request); })));
    PyObject* rows = PyList_New(static_cast<Py_ssize_t>(page.kinds.size()));
    if (rows == nullptr) return py_fail(PendingError::fetch());
    for (size_t i = 0; i < page.kinds.size(); ++i) {
      auto row = summary_row_to_dict(page.kinds[i]);
      if (!row) {
        Py_DECREF(rows);
        return py_fail(std::move(row).error());
      }
      PyList_SET_ITEM(rows, static_cast<Py_ssize_t>(i), *row);
    }
    PyObject* next = page.next_after_kind ? PyUnicode_FromStringAndSize(page.next_after_kind->data(),
                                                                        static_cast<Py_ssize_t>(page.next_after_kind->size()))
                                          : Py_NewRef(Py_None);
    PyObject* dict = PyDict_New();
    if (dict == nullptr) {
      Py_DECREF(rows);
      Py_XDECREF(next);
      return py_fail(PendingError::fetch());
    }
    if (!put_all(dict, {{"total", PyLong_FromUnsignedLongLong(page.total)}, {"kinds", rows}, {"next_after_kind", next}})) {
      Py_DECREF(dict);
      return py_fail(PendingError::fetch());
    }
    return dict;
  });
}

}  // namespace dz::py
