// Forgetting, verification and eviction from `Memory` and
// `MemoryMaintenance`.
#include "mem/api/maintenance_api.hpp"
#include "mem/maint/eviction.hpp"
#include "mem/sealed/cascade_forget.hpp"
#include "mem/sealed/forget.hpp"
#include "mem/sealed/verify.hpp"
#include "python/extract.hpp"
#include "python/memory/erasure_records.hpp"
#include "python/memory/memory_handle.hpp"
#include "python/memory/memory_maintenance.hpp"

namespace dz::py {

namespace {

const char* const kForgetPos[] = {"region", "ids", "force", "cascade_dependents"};
const char* const kIdsPos[] = {"region", "ids"};
const char* const kEvictPos[] = {"region", "policy"};
const char* const kMaintForgetPos[] = {"region", "ids", "force"};

const ArgumentDescription kForgetArgs{"Memory", "forget", kForgetPos, 2, {}};
const ArgumentDescription kVerifyArgs{"Memory", "verify", kIdsPos, 2, {}};
const ArgumentDescription kEvictArgs{"Memory", "evict", kEvictPos, 2, {}};
const ArgumentDescription kMaintForgetArgs{"MemoryMaintenance", "forget", kMaintForgetPos, 2, {}};
const ArgumentDescription kMaintVerifyArgs{"MemoryMaintenance", "verify", kIdsPos, 2, {}};

PyResult<bool> flag_arg(PyObject* obj, const char* param) {
  if (obj == nullptr) return false;
  return for_param(param, py_take_bool(obj));
}

}  // namespace

PyObject* memory_forget(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return memory_method<4>(kForgetArgs, self, args, nargs, kw, [&](mem::MemoryEngine& engine, PyObject** a) -> ObjResult {
    const std::string region = DZ_PY_TRY(region_arg(a[0], "region"));
    const std::vector<int64_t> ids = DZ_PY_TRY(atom_ids_arg(a[1], "ids"));
    const bool force = DZ_PY_TRY(flag_arg(a[2], "force"));
    const bool cascade = DZ_PY_TRY(flag_arg(a[3], "cascade_dependents"));
    auto receipt = DZ_PY_TRY(from_engine(without_gil([&] {
      return cascade ? mem::forget_cascade(engine, region, ids, force) : mem::forget(engine, region, ids, force);
    })));
    return erasure_receipt_to_py(std::move(receipt));
  });
}

PyObject* memory_verify(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return memory_method<2>(kVerifyArgs, self, args, nargs, kw, [&](mem::MemoryEngine& engine, PyObject** a) -> ObjResult {
    const std::string region = DZ_PY_TRY(region_arg(a[0], "region"));
    const std::vector<int64_t> ids = DZ_PY_TRY(atom_ids_arg(a[1], "ids"));
    auto verdicts = DZ_PY_TRY(from_engine(without_gil([&] { return mem::verify(engine, region, ids); })));
    return attestation_list_to_py(verdicts);
  });
}

PyObject* memory_evict(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return memory_method<2>(kEvictArgs, self, args, nargs, kw, [&](mem::MemoryEngine& engine, PyObject** a) -> ObjResult {
    const std::string region = DZ_PY_TRY(region_arg(a[0], "region"));
    const mem::EvictionPolicy policy = DZ_PY_TRY(eviction_policy_arg(a[1], "policy"));
    const uint64_t n = DZ_PY_TRY(from_engine(without_gil([&] { return mem::evict(engine, region, policy); })));
    return PyLong_FromUnsignedLongLong(n);
  });
}

PyObject* maintenance_forget(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return maintenance_method<3>(kMaintForgetArgs, self, args, nargs, kw,
                               [&](const MaintenanceRef& db, PyObject** a) -> ObjResult {
                                 const std::string region = DZ_PY_TRY(region_arg(a[0], "region"));
                                 const std::vector<int64_t> ids = DZ_PY_TRY(atom_ids_arg(a[1], "ids"));
                                 const bool force = DZ_PY_TRY(flag_arg(a[2], "force"));
                                 auto receipt = DZ_PY_TRY(from_engine(without_gil(
                                     [&] { return mem::api::maintenance_forget_atoms(db, region, ids, force); })));
                                 return erasure_receipt_to_py(std::move(receipt));
                               });
}

PyObject* maintenance_verify(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return maintenance_method<2>(kMaintVerifyArgs, self, args, nargs, kw,
                               [&](const MaintenanceRef& db, PyObject** a) -> ObjResult {
                                 const std::string region = DZ_PY_TRY(region_arg(a[0], "region"));
                                 const std::vector<int64_t> ids = DZ_PY_TRY(atom_ids_arg(a[1], "ids"));
                                 auto verdicts = DZ_PY_TRY(from_engine(
                                     without_gil([&] { return mem::api::maintenance_verify_atoms(db, region, ids); })));
                                 return attestation_list_to_py(verdicts);
                               });
}

}  // namespace dz::py
