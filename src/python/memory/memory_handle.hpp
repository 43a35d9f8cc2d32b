// The Python class `Memory`: a capability over one database's memory engine
// that any thread may hold and use. The object holds only a shared
// reference to the engine; every method takes one more for its call,
// converts its arguments under the interpreter lock, runs the engine work
// with the lock released and converts the result back.
#pragma once

#include <memory>
#include <vector>

#include "base/result.hpp"
#include "mem/engine/memory_engine.hpp"
#include "python/binding.hpp"
#include "python/error_mapping.hpp"

namespace dz::py {

PyTypeObject* memory_type();  // borrowed, created on first use

using EngineRef = std::shared_ptr<mem::MemoryEngine>;

// A new `Memory` over the engine.
ObjResult wrap_memory(EngineRef engine);

// An engine result as a binding result: errors through `raise_memory_error`.
template <class T>
PyResult<T> from_engine(Result<T, mem::MemoryError> r) {
  if (!r) return py_fail(raise_memory_error(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Runs a `Memory` method: binds the fast-call arguments into `slots`, takes
// a shared borrow and a reference to the engine, then `body(engine, slots)`.
template <size_t N, class Body>
PyObject* memory_method(const ArgumentDescription& desc, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, Body&& body) {
  return run_entry([&]() -> ObjResult {
    PyObject* slots[N > 0 ? N : 1] = {};
    if (!bind_fastcall(desc, args, nargs, kwnames, slots)) return py_fail(PendingError::fetch());
    EngineRef engine;
    {
      SharedBorrow b(borrow_counter<EngineRef>(self));
      if (!b.ok()) return py_fail(SharedBorrow::conflict());
      engine = native<EngineRef>(self);
    }
    return body(*engine, slots);
  });
}

// The region-name argument (copied as UTF-8).
PyResult<std::string> region_arg(PyObject* obj, const char* param);
// A sequence (never a str) of signed 64-bit ids.
PyResult<std::vector<int64_t>> atom_ids_arg(PyObject* obj, const char* param);

// ---- region methods
PyObject* memory_create_region(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* memory_create_encrypted_region(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* memory_region(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* memory_regions(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* memory_attach_existing_region(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* memory_drop_region(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* memory_reclassify_region(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// ---- recall and rerankers
PyTypeObject* recall_options_type();
PyTypeObject* mock_reranker_type();
PyObject* memory_recall(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* memory_recall_mmr(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* memory_preflight_mmr(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* memory_profile(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* memory_set_reranker(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* memory_clear_reranker(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// ---- writes
PyObject* memory_remember(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* memory_remember_batch(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* memory_remember_if_absent_keyed(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* memory_remember_replacing_keyed(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* memory_remember_if_absent_keyed_batch(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* memory_remember_replacing_keyed_batch(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* memory_update_atom_payload(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// ---- edges
PyObject* memory_link(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* memory_unlink(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* memory_fetch_edges(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* memory_evolve(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* memory_summarize(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// ---- forgetting
PyObject* memory_forget(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* memory_verify(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* memory_evict(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

PyTypeObject* reembed_report_type();
PyObject* memory_reembed_region(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* memory_persist_ann_index(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* memory_ann_cache_status(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// ---- reads
PyObject* memory_fetch(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* memory_fetch_one(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* memory_fetch_by_ids(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* memory_fetch_last(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* memory_count(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

}  // namespace dz::py
