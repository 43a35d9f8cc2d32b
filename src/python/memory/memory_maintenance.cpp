#include "python/memory/memory_maintenance.hpp"

#include "mem/api/maintenance_api.hpp"
#include "python/binding.hpp"
#include "python/class_builder.hpp"
#include "python/error_mapping.hpp"
#include "python/extract.hpp"
#include "python/json_conversion.hpp"
#include "python/memory/memory_handle.hpp"
#include "python/memory/memory_records.hpp"

namespace dz::py {

namespace {

using HandleRef = std::shared_ptr<core::DatabaseHandle>;

template <size_t N, class Body>
PyObject* maintenance_method(const ArgumentDescription& desc, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames, Body&& body) {
  return run_entry([&]() -> ObjResult {
    PyObject* slots[N > 0 ? N : 1] = {};
    if (!bind_fastcall(desc, args, nargs, kwnames, slots)) return py_fail(PendingError::fetch());
    HandleRef handle;
    {
      SharedBorrow b(borrow_counter<HandleRef>(self));
      if (!b.ok()) return py_fail(SharedBorrow::conflict());
      handle = native<HandleRef>(self);
    }
    return body(handle, slots);
  });
}

bool given(PyObject* obj) { return obj != nullptr && obj != Py_None; }

const char* const kRegionPos[] = {"region"};
const char* const kFetchPos[] = {"region", "kind"};
const KeywordParam kFetchKw[] = {{"payload_filter", false}, {"limit", false}, {"newest", false}, {"after_id", false}};
const char* const kIdsPos[] = {"region", "ids"};

const ArgumentDescription kCountArgs{"MemoryMaintenance", "count", kRegionPos, 1, {}};
const ArgumentDescription kFetchArgs{"MemoryMaintenance", "fetch", kFetchPos, 1, kFetchKw};
const ArgumentDescription kFetchByIdsArgs{"MemoryMaintenance", "fetch_by_ids", kIdsPos, 2, {}};

PyObject* mm_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return maintenance_method<1>(kCountArgs, self, args, nargs, kw, [&](const HandleRef& db, PyObject** a) -> ObjResult {
    const std::string region = DZ_PY_TRY(region_arg(a[0], "region"));
    const uint64_t n = DZ_PY_TRY(from_engine(without_gil([&] { return mem::api::maintenance_count_atoms(db, region); })));
    return PyLong_FromUnsignedLongLong(n);
  });
}

PyObject* mm_fetch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return maintenance_method<6>(kFetchArgs, self, args, nargs, kw, [&](const HandleRef& db, PyObject** a) -> ObjResult {
    const std::string region = DZ_PY_TRY(region_arg(a[0], "region"));
    mem::FetchOptions options;
    if (given(a[1])) options.kind = DZ_PY_TRY(for_param("kind", py_take_string(a[1])));
    if (a[3] != nullptr) options.limit = DZ_PY_TRY(for_param("limit", py_take_u64(a[3])));
    if (a[4] != nullptr) options.newest = DZ_PY_TRY(for_param("newest", py_take_bool(a[4])));
    if (given(a[5])) options.after_id = DZ_PY_TRY(for_param("after_id", py_take_i64(a[5])));
    if (given(a[2])) options.payload_filter = DZ_PY_TRY(py_to_json_value(a[2]));
    auto hits = DZ_PY_TRY(
        from_engine(without_gil([&] { return mem::api::maintenance_fetch_atoms(db, region, options); })));
    return atom_hit_list_to_py(std::move(hits));
  });
}

PyObject* mm_fetch_by_ids(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return maintenance_method<2>(kFetchByIdsArgs, self, args, nargs, kw,
                               [&](const HandleRef& db, PyObject** a) -> ObjResult {
                                 const std::string region = DZ_PY_TRY(region_arg(a[0], "region"));
                                 const std::vector<int64_t> ids = DZ_PY_TRY(atom_ids_arg(a[1], "ids"));
                                 auto hits = DZ_PY_TRY(from_engine(without_gil(
                                     [&] { return mem::api::maintenance_fetch_atoms_by_ids(db, region, ids); })));
                                 return optional_atom_hit_list_to_py(std::move(hits));
                               });
}

void mm_dealloc(PyObject* self) { destroy_instance<HandleRef>(self); }

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef kMethods[] = {
    {"count", fastcall(mm_count), kFast,
     "count($self, region)\n--\n\nCount every live, unexpired atom in a region."},
    {"fetch", fastcall(mm_fetch), kFast,
     "fetch($self, region, kind=None, *, payload_filter=None, limit=100, newest=False, after_id=None)\n--\n\n"
     "Deterministic, non-semantic fetch without attaching an embedder."},
    {"fetch_by_ids", fastcall(mm_fetch_by_ids), kFast,
     "fetch_by_ids($self, region, ids)\n--\n\nFetch requested atoms in input order without loading an embedder."},
    {nullptr, nullptr, 0, nullptr},
};

const ClassSpec kSpec{"MemoryMaintenance",
                      nullptr,
                      "Model-free inventory, verification and erasure of the memory data in one\n"
                      "database. A capability any thread may use, also after `Database.close()`.",
                      sizeof(Instance<HandleRef>),
                      nullptr,
                      nullptr,
                      nullptr,
                      mm_dealloc,
                      kMethods,
                      nullptr};
TypeCell g_type(kSpec);

}  // namespace

PyTypeObject* memory_maintenance_type() { return g_type.get(); }

ObjResult wrap_memory_maintenance(std::shared_ptr<core::DatabaseHandle> handle) {
  PyTypeObject* type = memory_maintenance_type();
  if (type == nullptr) return py_fail(PendingError::fetch());
  PyObject* obj = make_instance(type, std::move(handle));
  if (obj == nullptr) return py_fail(PendingError::fetch());
  return obj;
}

}  // namespace dz::py
