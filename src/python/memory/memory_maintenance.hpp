// The Python class `MemoryMaintenance`: model-free inventory, reads,
// verification and erasure of the memory data already in a database. It
// holds only the database handle; every call resolves its region from the
// stored row afresh and never needs an embedder or a memory engine.
#pragma once

#include <memory>

#include "core/database.hpp"
#include "python/binding.hpp"
#include "python/pending_error.hpp"

namespace dz::py {

PyTypeObject* memory_maintenance_type();  // borrowed, created on first use
PyTypeObject* memory_region_inventory_type();

ObjResult wrap_memory_maintenance(std::shared_ptr<core::DatabaseHandle> handle);

using MaintenanceRef = std::shared_ptr<core::DatabaseHandle>;

// Runs a `MemoryMaintenance` method: binds the arguments into `slots`, takes
// a shared borrow and one more reference to the handle, then
// `body(handle, slots)`.
template <size_t N, class Body>
PyObject* maintenance_method(const ArgumentDescription& desc, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames, Body&& body) {
  return run_entry([&]() -> ObjResult {
    PyObject* slots[N > 0 ? N : 1] = {};
    if (!bind_fastcall(desc, args, nargs, kwnames, slots)) return py_fail(PendingError::fetch());
    MaintenanceRef handle;
    {
      SharedBorrow b(borrow_counter<MaintenanceRef>(self));
      if (!b.ok()) return py_fail(SharedBorrow::conflict());
      handle = native<MaintenanceRef>(self);
    }
    return body(handle, slots);
  });
}

PyObject* maintenance_forget(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* maintenance_verify(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

}  // namespace dz::py
