#include "python/memory/memory_maintenance.hpp"

#include "mem/api/maintenance_api.hpp"
#include "mem/maint/region_inventory.hpp"
#include "python/memory/repr_text.hpp"
#include "python/binding.hpp"
#include "python/class_builder.hpp"
#include "python/error_mapping.hpp"
#include "python/extract.hpp"
#include "python/json_conversion.hpp"
#include "python/memory/memory_handle.hpp"
#include "python/memory/memory_records.hpp"

namespace dz::py {

namespace {

using HandleRef = MaintenanceRef;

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

// ---------------------------------------------------------------- inventory

using Inventory = mem::MemoryRegionInventory;

mem::RegionIdentity identity_of(const mem::MemoryRegionInfo& r) {
  return mem::RegionIdentity{r.name, r.model_id, r.dim, r.metric, r.encrypted};
}

template <class Read>
PyObject* read_inventory(PyObject* self, Read&& read) {
  return run_entry([&]() -> ObjResult {
    SharedBorrow b(borrow_counter<Inventory>(self));
    if (!b.ok()) return py_fail(SharedBorrow::conflict());
    return read(native<Inventory>(self));
  });
}

PyObject* inv_region(PyObject* self, void*) {
  return read_inventory(self, [](const Inventory& e) { return memory_region_info_to_py(identity_of(e.region)); });
}
PyObject* inv_live(PyObject* self, void*) {
  return read_inventory(self, [](const Inventory& e) -> ObjResult {
    if (!e.live_atoms) Py_RETURN_NONE;
    return PyLong_FromUnsignedLongLong(*e.live_atoms);
  });
}
PyObject* inv_unavailable(PyObject* self, void*) {
  return read_inventory(self, [](const Inventory& e) -> ObjResult {
    if (!e.unavailable) Py_RETURN_NONE;
    return PyUnicode_DecodeUTF8(e.unavailable->data(), static_cast<Py_ssize_t>(e.unavailable->size()), "replace");
  });
}
PyObject* inv_repr(PyObject* self) {
  return read_inventory(self, [](const Inventory& e) -> ObjResult {
    std::string out = "MemoryRegionInventory(region=";
    append_quoted(out, e.region.name);
    out += ", live_atoms=";
    out += e.live_atoms ? "Some(" + std::to_string(*e.live_atoms) + ")" : std::string("None");
    out += ", unavailable=";
    if (e.unavailable) {
      out += "Some(";
      append_quoted(out, *e.unavailable);
      out += ")";
    } else {
      out += "None";
    }
    out += ")";
    return PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "replace");
  });
}
void inv_dealloc(PyObject* self) { destroy_instance<Inventory>(self); }

PyGetSetDef kInventoryGetSet[] = {
    {"region", inv_region, nullptr, nullptr, nullptr},
    {"live_atoms", inv_live, nullptr, nullptr, nullptr},
    {"unavailable", inv_unavailable, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
const ClassSpec kInventorySpec{"MemoryRegionInventory",
                               nullptr,
                               "One region and its live-atom count from an inventory pass under one\n"
                               "key-lifecycle guard.",
                               sizeof(Instance<Inventory>),
                               nullptr,
                               inv_repr,
                               nullptr,
                               inv_dealloc,
                               nullptr,
                               kInventoryGetSet};
TypeCell g_inventory(kInventorySpec);

const char* const kNoPos[] = {nullptr};
const ArgumentDescription kRegionsArgs{"MemoryMaintenance", "regions", std::span<const char* const>(kNoPos, 0), 0, {}};
const ArgumentDescription kInventoryArgs{"MemoryMaintenance", "inventory", std::span<const char* const>(kNoPos, 0), 0,
                                         {}};

template <class T, class Convert>
ObjResult list_of(std::vector<T> items, Convert&& convert) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (list == nullptr) return py_fail(PendingError::fetch());
  for (size_t i = 0; i < items.size(); ++i) {
    auto item = convert(std::move(items[i]));
    if (!item) {
      Py_DECREF(list);
      return py_fail(std::move(item).error());
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), *item);
  }
  return list;
}

PyObject* mm_regions(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return maintenance_method<0>(kRegionsArgs, self, args, nargs, kw, [&](const HandleRef& db, PyObject**) -> ObjResult {
    auto regions = DZ_PY_TRY(from_engine(without_gil([&] { return mem::list_regions(db); })));
    return list_of(std::move(regions),
                   [](mem::MemoryRegionInfo r) { return memory_region_info_to_py(identity_of(r)); });
  });
}

PyObject* mm_inventory(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return maintenance_method<0>(kInventoryArgs, self, args, nargs, kw, [&](const HandleRef& db, PyObject**) -> ObjResult {
    auto entries = DZ_PY_TRY(from_engine(without_gil([&] { return mem::region_inventory(db); })));
    PyTypeObject* type = g_inventory.get();
    if (type == nullptr) return py_fail(PendingError::fetch());
    return list_of(std::move(entries), [type](Inventory e) -> ObjResult {
      PyObject* obj = make_instance(type, std::move(e));
      if (obj == nullptr) return py_fail(PendingError::fetch());
      return obj;
    });
  });
}

void mm_dealloc(PyObject* self) { destroy_instance<HandleRef>(self); }

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef kMethods[] = {
    {"regions", fastcall(mm_regions), kFast,
     "regions($self)\n--\n\nPersisted region inventory. A row can remain after its content key was erased."},
    {"inventory", fastcall(mm_inventory), kFast,
     "inventory($self)\n--\n\n"
     "Region metadata and counts from one key-lifecycle-guarded inventory pass;\n"
     "unreadable rows carry an error."},
    {"count", fastcall(mm_count), kFast,
     "count($self, region)\n--\n\nCount every live, unexpired atom in a region."},
    {"fetch", fastcall(mm_fetch), kFast,
     "fetch($self, region, kind=None, *, payload_filter=None, limit=100, newest=False, after_id=None)\n--\n\n"
     "Deterministic, non-semantic fetch without attaching an embedder."},
    {"fetch_by_ids", fastcall(mm_fetch_by_ids), kFast,
     "fetch_by_ids($self, region, ids)\n--\n\nFetch requested atoms in input order without loading an embedder."},
    {"verify", fastcall(maintenance_verify), kFast,
     "verify($self, region, ids)\n--\n\nRe-authenticate requested atoms from stored bytes."},
    {"forget", fastcall(maintenance_forget), kFast,
     "forget($self, region, ids, force=False)\n--\n\n"
     "Forget atoms without loading the model that produced their vectors."},
    {nullptr, nullptr, 0, nullptr},
};

const ClassSpec kSpec{"MemoryMaintenance",
                      nullptr,
                      "Model-free inventory, verification, and erasure over existing memory data.",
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
PyTypeObject* memory_region_inventory_type() { return g_inventory.get(); }

ObjResult wrap_memory_maintenance(std::shared_ptr<core::DatabaseHandle> handle) {
  PyTypeObject* type = memory_maintenance_type();
  if (type == nullptr) return py_fail(PendingError::fetch());
  PyObject* obj = make_instance(type, std::move(handle));
  if (obj == nullptr) return py_fail(PendingError::fetch());
  return obj;
}

}  // namespace dz::py
