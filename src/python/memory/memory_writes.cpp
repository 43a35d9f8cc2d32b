// The write methods of `Memory`: the remember family and payload update.
// Everything is parsed under the interpreter lock before the one engine call.
#include "mem/atoms/atom_operations.hpp"
#include "python/extract.hpp"
#include "python/json_conversion.hpp"
#include "python/memory/atom_dicts.hpp"
#include "python/memory/memory_handle.hpp"
#include "python/memory/memory_records.hpp"

namespace dz::py {

namespace {

const char* const kRegionAtom[] = {"region", "atom"};
const char* const kRegionAtoms[] = {"region", "atoms"};
const char* const kRegionAtomKey[] = {"region", "atom", "key"};
const char* const kRegionEntries[] = {"region", "entries"};
const char* const kRegionIdPayload[] = {"region", "atom_id", "payload"};

const ArgumentDescription kRememberArgs{"Memory", "remember", kRegionAtom, 2, {}};
const ArgumentDescription kBatchArgs{"Memory", "remember_batch", kRegionAtoms, 2, {}};
const ArgumentDescription kIfAbsentArgs{"Memory", "remember_if_absent_keyed", kRegionAtomKey, 3, {}};
const ArgumentDescription kReplacingArgs{"Memory", "remember_replacing_keyed", kRegionAtomKey, 3, {}};
const ArgumentDescription kIfAbsentBatchArgs{"Memory", "remember_if_absent_keyed_batch", kRegionEntries, 2, {}};
const ArgumentDescription kReplacingBatchArgs{"Memory", "remember_replacing_keyed_batch", kRegionEntries, 2, {}};
const ArgumentDescription kUpdateArgs{"Memory", "update_atom_payload", kRegionIdPayload, 3, {}};

ObjResult id_list(const std::vector<int64_t>& ids) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(ids.size()));
  if (list == nullptr) return py_fail(PendingError::fetch());
  for (size_t i = 0; i < ids.size(); ++i) {
    PyObject* v = PyLong_FromLongLong(ids[i]);
    if (v == nullptr) {
      Py_DECREF(list);
      return py_fail(PendingError::fetch());
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), v);
  }
  return list;
}

// The dict is checked before the key is converted, and parsed after it.
struct KeyedArgs {
  std::string region;
  mem::AtomInput atom;
  std::string key;
};
PyResult<KeyedArgs> keyed_args(PyObject** a) {
  KeyedArgs out;
  out.region = DZ_PY_TRY(region_arg(a[0], "region"));
  DZ_PY_CHECK(check_atom_dict(a[1], "atom"));
  out.key = DZ_PY_TRY(for_param("key", py_take_string(a[2])));
  out.atom = DZ_PY_TRY(atom_input_from_dict(a[1]));
  return out;
}

}  // namespace

PyObject* memory_remember(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return memory_method<2>(kRememberArgs, self, args, nargs, kw, [&](mem::MemoryEngine& engine, PyObject** a) -> ObjResult {
    const std::string region = DZ_PY_TRY(region_arg(a[0], "region"));
    const mem::AtomInput atom = DZ_PY_TRY(atom_arg(a[1], "atom"));
    const int64_t id =
        DZ_PY_TRY(from_engine(without_gil([&] { return mem::remember(engine, region, atom, {}, nullptr); })));
    return PyLong_FromLongLong(id);
  });
}

PyObject* memory_remember_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return memory_method<2>(kBatchArgs, self, args, nargs, kw, [&](mem::MemoryEngine& engine, PyObject** a) -> ObjResult {
    const std::string region = DZ_PY_TRY(region_arg(a[0], "region"));
    const std::vector<mem::AtomInput> atoms = DZ_PY_TRY(atoms_arg(a[1], "atoms"));
    auto ids = DZ_PY_TRY(from_engine(without_gil([&] { return mem::remember_batch(engine, region, atoms); })));
    return id_list(ids);
  });
}

PyObject* memory_remember_if_absent_keyed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return memory_method<3>(kIfAbsentArgs, self, args, nargs, kw, [&](mem::MemoryEngine& engine, PyObject** a) -> ObjResult {
    const KeyedArgs k = DZ_PY_TRY(keyed_args(a));
    auto outcome = DZ_PY_TRY(from_engine(without_gil(
        [&] { return mem::remember_if_absent_keyed(engine, k.region, k.atom, {}, nullptr, k.key); })));
    return remember_outcome_to_py(outcome);
  });
}

PyObject* memory_remember_replacing_keyed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return memory_method<3>(kReplacingArgs, self, args, nargs, kw, [&](mem::MemoryEngine& engine, PyObject** a) -> ObjResult {
    const KeyedArgs k = DZ_PY_TRY(keyed_args(a));
    auto outcome = DZ_PY_TRY(
        from_engine(without_gil([&] { return mem::remember_replacing_keyed(engine, k.region, k.atom, k.key); })));
    return PyLong_FromLongLong(outcome.id);
  });
}

PyObject* memory_remember_if_absent_keyed_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                PyObject* kw) {
  return memory_method<2>(kIfAbsentBatchArgs, self, args, nargs, kw,
                          [&](mem::MemoryEngine& engine, PyObject** a) -> ObjResult {
                            const std::string region = DZ_PY_TRY(region_arg(a[0], "region"));
                            auto entries = DZ_PY_TRY(keyed_entries_arg(a[1], "entries"));
                            auto outcomes = DZ_PY_TRY(from_engine(without_gil([&] {
                              return mem::remember_if_absent_keyed_batch(engine, region, std::move(entries));
                            })));
                            PyObject* list = PyList_New(static_cast<Py_ssize_t>(outcomes.size()));
                            if (list == nullptr) return py_fail(PendingError::fetch());
                            for (size_t i = 0; i < outcomes.size(); ++i) {
                              auto item = remember_outcome_to_py(outcomes[i]);
                              if (!item) {
                                Py_DECREF(list);
                                return py_fail(std::move(item).error());
                              }
                              PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), *item);
                            }
                            return list;
                          });
}

PyObject* memory_remember_replacing_keyed_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                PyObject* kw) {
  return memory_method<2>(kReplacingBatchArgs, self, args, nargs, kw,
                          [&](mem::MemoryEngine& engine, PyObject** a) -> ObjResult {
                            const std::string region = DZ_PY_TRY(region_arg(a[0], "region"));
                            auto entries = DZ_PY_TRY(keyed_entries_arg(a[1], "entries"));
                            auto outcomes = DZ_PY_TRY(from_engine(without_gil([&] {
                              return mem::remember_replacing_keyed_batch(engine, region, std::move(entries));
                            })));
                            std::vector<int64_t> ids;
                            ids.reserve(outcomes.size());
                            for (const auto& o : outcomes) ids.push_back(o.id);
                            return id_list(ids);
                          });
}

PyObject* memory_update_atom_payload(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return memory_method<3>(kUpdateArgs, self, args, nargs, kw, [&](mem::MemoryEngine& engine, PyObject** a) -> ObjResult {
    const std::string region = DZ_PY_TRY(region_arg(a[0], "region"));
    const int64_t atom_id = DZ_PY_TRY(for_param("atom_id", py_take_i64(a[1])));
    json::JsonValue payload = DZ_PY_TRY(py_to_json_value(a[2]));
    const bool changed = DZ_PY_TRY(from_engine(
        without_gil([&] { return mem::update_atom_payload(engine, region, atom_id, std::move(payload)); })));
    return PyBool_FromLong(changed);
  });
}

}  // namespace dz::py
