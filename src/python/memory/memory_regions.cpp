// The seven region methods of `Memory`.
#include "mem/api/memory_api.hpp"
#include "python/extract.hpp"
#include "python/memory/memory_handle.hpp"
#include "python/memory/memory_records.hpp"
#include "python/memory/py_embedder.hpp"

namespace dz::py {

namespace {

const char* const kNameEmbedderPos[] = {"name", "embedder"};
const char* const kNamePos[] = {"name"};
const char* const kNamePosModel[] = {"name", "model_id"};
const char* const kNoPos[] = {nullptr};

const ArgumentDescription kCreateArgs{"Memory", "create_region", kNameEmbedderPos, 2, {}};
const ArgumentDescription kCreateEncArgs{"Memory", "create_encrypted_region", kNameEmbedderPos, 2, {}};
const ArgumentDescription kAttachArgs{"Memory", "attach_existing_region", kNameEmbedderPos, 2, {}};
const ArgumentDescription kRegionArgs{"Memory", "region", kNamePos, 1, {}};
const ArgumentDescription kRegionsArgs{"Memory", "regions", std::span<const char* const>(kNoPos, 0), 0, {}};
const ArgumentDescription kDropArgs{"Memory", "drop_region", kNamePos, 1, {}};
const ArgumentDescription kReclassifyArgs{"Memory", "reclassify_region", kNamePosModel, 2, {}};

enum class Bind : uint8_t { Create, CreateEncrypted, Attach };

PyObject* bind_region(Bind how, const ArgumentDescription& desc, PyObject* self, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames) {
  return memory_method<2>(desc, self, args, nargs, kwnames, [&](mem::MemoryEngine& engine, PyObject** a) -> ObjResult {
    const std::string name = DZ_PY_TRY(region_arg(a[0], "name"));
    std::shared_ptr<mem::Embedder> embedder = DZ_PY_TRY(embedder_from_py(a[1]));
    auto id = without_gil([&]() -> Result<int64_t, mem::MemoryError> {
      switch (how) {
        case Bind::Create: return engine.create_region(name, std::move(embedder));
        case Bind::CreateEncrypted: return engine.create_encrypted_region(name, std::move(embedder));
        case Bind::Attach: break;
      }
      const CancelFlag cancel = engine.database()->cancel_token();
      if (cancel.is_cancelled()) return fail(mem::MemoryError::interrupted());
      return engine.attach_existing_region(name, std::move(embedder), cancel, false);
    });
    // The embedder may hold the last reference to a Python object: dropped
    // here, under the lock, it is released at once.
    return PyLong_FromLongLong(DZ_PY_TRY(from_engine(std::move(id))));
  });
}

}  // namespace

PyObject* memory_create_region(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return bind_region(Bind::Create, kCreateArgs, self, args, nargs, kw);
}
PyObject* memory_create_encrypted_region(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return bind_region(Bind::CreateEncrypted, kCreateEncArgs, self, args, nargs, kw);
}
PyObject* memory_attach_existing_region(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return bind_region(Bind::Attach, kAttachArgs, self, args, nargs, kw);
}

PyObject* memory_region(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return memory_method<1>(kRegionArgs, self, args, nargs, kw, [&](mem::MemoryEngine& engine, PyObject** a) -> ObjResult {
    const std::string name = DZ_PY_TRY(region_arg(a[0], "name"));
    auto identity = DZ_PY_TRY(from_engine(without_gil([&] { return engine.region(name); })));
    if (!identity) Py_RETURN_NONE;
    return region_identity_to_py(std::move(*identity));
  });
}

PyObject* memory_regions(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return memory_method<0>(kRegionsArgs, self, args, nargs, kw, [&](mem::MemoryEngine& engine, PyObject**) -> ObjResult {
    auto identities = DZ_PY_TRY(from_engine(without_gil([&] { return mem::api::list_regions(engine); })));
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(identities.size()));
    if (list == nullptr) return py_fail(PendingError::fetch());
    for (size_t i = 0; i < identities.size(); ++i) {
      auto item = region_identity_to_py(std::move(identities[i]));
      if (!item) {
        Py_DECREF(list);
        return py_fail(std::move(item).error());
      }
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), *item);
    }
    return list;
  });
}

PyObject* memory_drop_region(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return memory_method<1>(kDropArgs, self, args, nargs, kw, [&](mem::MemoryEngine& engine, PyObject** a) -> ObjResult {
    const std::string name = DZ_PY_TRY(region_arg(a[0], "name"));
    DZ_PY_CHECK(from_engine(without_gil([&] { return engine.drop_region(name); })));
    Py_RETURN_NONE;
  });
}

PyObject* memory_reclassify_region(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return memory_method<2>(kReclassifyArgs, self, args, nargs, kw,
                          [&](mem::MemoryEngine& engine, PyObject** a) -> ObjResult {
                            const std::string name = DZ_PY_TRY(region_arg(a[0], "name"));
                            const std::string model = DZ_PY_TRY(for_param("model_id", py_take_string(a[1])));
                            DZ_PY_CHECK(from_engine(
                                without_gil([&] { return engine.reclassify_region(name, model); })));
                            Py_RETURN_NONE;
                          });
}

}  // namespace dz::py
