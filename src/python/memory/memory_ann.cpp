// `Memory.persist_ann_index` and `Memory.ann_cache_status`, with the dicts
// they return.
#include "mem/api/memory_api.hpp"
#include "python/memory/memory_handle.hpp"

namespace dz::py {

namespace {

const char* const kPos[] = {"region"};
const ArgumentDescription kPersistArgs{"Memory", "persist_ann_index", kPos, 1, {}};
const ArgumentDescription kStatusArgs{"Memory", "ann_cache_status", kPos, 1, {}};

PyObject* digest(const std::array<uint8_t, 32>& d) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(d.data()), 32);
}

// A dict of the given items in order; each value reference is taken over
// (released when a creation failed).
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

ObjResult ann_segment_manifest_to_py(const sql::AnnSegmentManifest& m) {
  return make_dict({{"segment_b3", digest(m.segment_b3)},
                    {"content_fingerprint", digest(m.content_fingerprint)},
                    {"n", PyLong_FromUnsignedLongLong(m.n)},
                    {"dim", PyLong_FromLong(m.dim)},
                    {"metric_tag", PyLong_FromLong(m.metric_tag)},
                    {"chunk_count", PyLong_FromUnsignedLong(m.chunk_count)}});
}

ObjResult ann_cache_status_to_py(const std::optional<mem::api::AnnCacheSource>& status) {
  if (!status) return Py_NewRef(Py_None);
  if (status->loaded)
    return make_dict({{"source", PyUnicode_FromString("loaded")}, {"segment_b3", digest(status->segment_b3)}});
  const std::optional<std::string>& why = status->refusal;
  PyObject* refusal = why ? PyUnicode_DecodeUTF8(why->data(), static_cast<Py_ssize_t>(why->size()), "replace")
                          : Py_NewRef(Py_None);
  return make_dict({{"source", PyUnicode_FromString("built")}, {"refusal", refusal}});
}

}  // namespace

PyObject* memory_persist_ann_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return memory_method<1>(kPersistArgs, self, args, nargs, kw, [&](mem::MemoryEngine& engine, PyObject** a) -> ObjResult {
    const std::string region = DZ_PY_TRY(region_arg(a[0], "region"));
    const sql::AnnSegmentManifest manifest =
        DZ_PY_TRY(from_engine(without_gil([&] { return mem::api::persist_ann_index(engine, region); })));
    return ann_segment_manifest_to_py(manifest);
  });
}

PyObject* memory_ann_cache_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return memory_method<1>(kStatusArgs, self, args, nargs, kw, [&](mem::MemoryEngine& engine, PyObject** a) -> ObjResult {
    const std::string region = DZ_PY_TRY(region_arg(a[0], "region"));
    const std::optional<mem::api::AnnCacheSource> status =
        DZ_PY_TRY(from_engine(without_gil([&] { return mem::api::ann_cache_status(engine, region); })));
    return ann_cache_status_to_py(status);
  });
}

}  // namespace dz::py
