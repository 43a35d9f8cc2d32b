// The read methods of `Memory`: the fetch family, count, and the edge
// methods (link, unlink, fetch_edges).
#include "mem/api/memory_api.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/limits/read_limits.hpp"
#include "python/extract.hpp"
#include "python/json_conversion.hpp"
#include "python/memory/memory_handle.hpp"
#include "python/memory/memory_records.hpp"

namespace dz::py {

namespace {

const char* const kRegionKind[] = {"region", "kind"};
const KeywordParam kFetchKw[] = {
    {"payload_filter", false}, {"limit", false}, {"newest", false}, {"after_id", false}};
const char* const kRegionAtomId[] = {"region", "atom_id"};
const char* const kRegionIds[] = {"region", "ids"};
const char* const kLinkPos[] = {"region", "src", "dst", "kind", "weight"};
const char* const kUnlinkPos[] = {"region", "src", "dst", "kind"};
const char* const kRegionOnly[] = {"region"};
const KeywordParam kEdgesKw[] = {{"src", false}, {"dst", false}, {"kind", false}, {"limit", false}};

const ArgumentDescription kFetchArgs{"Memory", "fetch", kRegionKind, 2, kFetchKw};
const ArgumentDescription kFetchOneArgs{"Memory", "fetch_one", kRegionAtomId, 2, {}};
const ArgumentDescription kFetchByIdsArgs{"Memory", "fetch_by_ids", kRegionIds, 2, {}};
const ArgumentDescription kFetchLastArgs{"Memory", "fetch_last", kRegionKind, 2, {}};
const ArgumentDescription kCountArgs{"Memory", "count", kRegionKind, 2, {}};
const ArgumentDescription kLinkArgs{"Memory", "link", kLinkPos, 4, {}};
const ArgumentDescription kUnlinkArgs{"Memory", "unlink", kUnlinkPos, 4, {}};
const ArgumentDescription kEdgesArgs{"Memory", "fetch_edges", kRegionOnly, 1, kEdgesKw};

bool given(PyObject* obj) { return obj != nullptr && obj != Py_None; }

PyResult<std::vector<int64_t>> ids_arg(PyObject* obj) {
  SequenceItems items = DZ_PY_TRY(for_param("ids", py_take_sequence(obj)));
  std::vector<int64_t> ids;
  ids.reserve(items.items().size());
  for (PyObject* item : items.items()) ids.push_back(DZ_PY_TRY(for_param("ids", py_take_i64(item))));
  return ids;
}

// ASCII letter case ignored; one of the eight names.
PyResult<mem::EdgeKind> parse_edge_kind_name(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (mem::EdgeKind kind : mem::kAllEdgeKinds)
    if (mem::edge_kind_name(kind) == lower) return kind;
  return py_fail(PyExc_ValueError, "unknown edge kind '" + lower +
                                       "' (causes|contradicts|refines|precedes|supersedes|derived_from|depends_on|"
                                       "similar_to)");
}

ObjResult edge_to_py(const mem::MemoryEdge& edge) {
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return py_fail(PendingError::fetch());
  auto put = [&](const char* key, PyObject* value) -> bool {
    if (value == nullptr) return false;
    int rc = PyDict_SetItemString(dict, key, value);
    Py_DECREF(value);
    return rc == 0;
  };
  const std::string_view kind = mem::edge_kind_name(edge.kind);
  PyObject* evidence = nullptr;
  if (edge.evidence) {
    auto converted = json_value_to_py(*edge.evidence);
    if (!converted) {
      Py_DECREF(dict);
      return py_fail(std::move(converted).error());
    }
    evidence = *converted;
  } else {
    evidence = Py_NewRef(Py_None);
  }
  if (!put("src", PyLong_FromLongLong(edge.src)) || !put("dst", PyLong_FromLongLong(edge.dst)) ||
      !put("kind", PyUnicode_FromStringAndSize(kind.data(), static_cast<Py_ssize_t>(kind.size()))) ||
      !put("weight", PyFloat_FromDouble(static_cast<double>(edge.weight))) || !put("evidence", evidence)) {
    Py_DECREF(dict);
    return py_fail(PendingError::fetch());
  }
  return dict;
}

}  // namespace

PyObject* memory_fetch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return memory_method<6>(kFetchArgs, self, args, nargs, kw, [&](mem::MemoryEngine& engine, PyObject** a) -> ObjResult {
    const std::string region = DZ_PY_TRY(region_arg(a[0], "region"));
    mem::FetchOptions options;
    options.kind = DZ_PY_TRY(for_param("kind", py_take_string(a[1])));
    if (a[3] != nullptr) options.limit = DZ_PY_TRY(for_param("limit", py_take_u64(a[3])));
    if (a[4] != nullptr) options.newest = DZ_PY_TRY(for_param("newest", py_take_bool(a[4])));
    if (given(a[5])) options.after_id = DZ_PY_TRY(for_param("after_id", py_take_i64(a[5])));
    if (given(a[2])) options.payload_filter = DZ_PY_TRY(py_to_json_value(a[2]));
    auto hits = DZ_PY_TRY(from_engine(without_gil([&] { return mem::fetch(engine, region, options); })));
    return atom_hit_list_to_py(std::move(hits));
  });
}

PyObject* memory_fetch_one(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return memory_method<2>(kFetchOneArgs, self, args, nargs, kw, [&](mem::MemoryEngine& engine, PyObject** a) -> ObjResult {
    const std::string region = DZ_PY_TRY(region_arg(a[0], "region"));
    const int64_t id = DZ_PY_TRY(for_param("atom_id", py_take_i64(a[1])));
    auto hit = DZ_PY_TRY(from_engine(without_gil([&] { return mem::fetch_one(engine, region, id); })));
    return optional_atom_hit_to_py(std::move(hit));
  });
}

PyObject* memory_fetch_by_ids(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return memory_method<2>(kFetchByIdsArgs, self, args, nargs, kw,
                          [&](mem::MemoryEngine& engine, PyObject** a) -> ObjResult {
                            const std::string region = DZ_PY_TRY(region_arg(a[0], "region"));
                            const std::vector<int64_t> ids = DZ_PY_TRY(ids_arg(a[1]));
                            auto hits = DZ_PY_TRY(
                                from_engine(without_gil([&] { return mem::fetch_by_ids(engine, region, ids); })));
                            PyObject* list = PyList_New(static_cast<Py_ssize_t>(hits.size()));
                            if (list == nullptr) return py_fail(PendingError::fetch());
                            for (size_t i = 0; i < hits.size(); ++i) {
                              auto item = optional_atom_hit_to_py(std::move(hits[i]));
                              if (!item) {
                                Py_DECREF(list);
                                return py_fail(std::move(item).error());
                              }
                              PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), *item);
                            }
                            return list;
                          });
}

PyObject* memory_fetch_last(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return memory_method<2>(kFetchLastArgs, self, args, nargs, kw, [&](mem::MemoryEngine& engine, PyObject** a) -> ObjResult {
    const std::string region = DZ_PY_TRY(region_arg(a[0], "region"));
    const std::string kind = DZ_PY_TRY(for_param("kind", py_take_string(a[1])));
    auto hit = DZ_PY_TRY(from_engine(without_gil([&] { return mem::fetch_last(engine, region, kind); })));
    return optional_atom_hit_to_py(std::move(hit));
  });
}

PyObject* memory_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return memory_method<2>(kCountArgs, self, args, nargs, kw, [&](mem::MemoryEngine& engine, PyObject** a) -> ObjResult {
    const std::string region = DZ_PY_TRY(region_arg(a[0], "region"));
    const std::string kind = DZ_PY_TRY(for_param("kind", py_take_string(a[1])));
    const uint64_t n = DZ_PY_TRY(from_engine(without_gil([&] { return mem::api::count_atoms(engine, region, kind); })));
    return PyLong_FromUnsignedLongLong(n);
  });
}

PyObject* memory_link(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return memory_method<5>(kLinkArgs, self, args, nargs, kw, [&](mem::MemoryEngine& engine, PyObject** a) -> ObjResult {
    const std::string region = DZ_PY_TRY(region_arg(a[0], "region"));
    const int64_t src = DZ_PY_TRY(for_param("src", py_take_i64(a[1])));
    const int64_t dst = DZ_PY_TRY(for_param("dst", py_take_i64(a[2])));
    const std::string kind_name = DZ_PY_TRY(for_param("kind", py_take_string(a[3])));
    float weight = 1.0f;
    if (a[4] != nullptr) weight = static_cast<float>(DZ_PY_TRY(for_param("weight", py_take_f64(a[4]))));
    const mem::EdgeKind kind = DZ_PY_TRY(parse_edge_kind_name(kind_name));
    DZ_PY_CHECK(from_engine(without_gil([&] { return mem::link(engine, region, src, dst, kind, weight, nullptr); })));
    Py_RETURN_NONE;
  });
}

PyObject* memory_unlink(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return memory_method<4>(kUnlinkArgs, self, args, nargs, kw, [&](mem::MemoryEngine& engine, PyObject** a) -> ObjResult {
    const std::string region = DZ_PY_TRY(region_arg(a[0], "region"));
    const int64_t src = DZ_PY_TRY(for_param("src", py_take_i64(a[1])));
    const int64_t dst = DZ_PY_TRY(for_param("dst", py_take_i64(a[2])));
    const std::string kind_name = DZ_PY_TRY(for_param("kind", py_take_string(a[3])));
    const mem::EdgeKind kind = DZ_PY_TRY(parse_edge_kind_name(kind_name));
    const bool removed =
        DZ_PY_TRY(from_engine(without_gil([&] { return mem::unlink(engine, region, src, dst, kind); })));
    return PyBool_FromLong(removed);
  });
}

PyObject* memory_fetch_edges(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return memory_method<5>(kEdgesArgs, self, args, nargs, kw, [&](mem::MemoryEngine& engine, PyObject** a) -> ObjResult {
    const std::string region = DZ_PY_TRY(region_arg(a[0], "region"));
    mem::EdgeQuery query;
    if (given(a[1])) query.src = mem::IdFilter::one(DZ_PY_TRY(for_param("src", py_take_i64(a[1]))));
    if (given(a[2])) query.dst = mem::IdFilter::one(DZ_PY_TRY(for_param("dst", py_take_i64(a[2]))));
    std::optional<std::string> kind_name;
    if (given(a[3])) kind_name = DZ_PY_TRY(for_param("kind", py_take_string(a[3])));
    query.limit = 1000;
    if (a[4] != nullptr) query.limit = DZ_PY_TRY(for_param("limit", py_take_u64(a[4])));
    if (kind_name) query.kind = DZ_PY_TRY(parse_edge_kind_name(*kind_name));
    auto edges = DZ_PY_TRY(from_engine(without_gil([&]() -> Result<std::vector<mem::MemoryEdge>, mem::MemoryError> {
      std::vector<mem::MemoryEdge> out = DZ_TRY(mem::fetch_edges(engine, region, query));
      for (const auto& edge : out)
        DZ_CHECK(mem::read_limit_charge_edges(mem::ReadLimitKind::ReturnedItems,
                                              edge.evidence ? &*edge.evidence : nullptr));
      return out;
    })));
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(edges.size()));
    if (list == nullptr) return py_fail(PendingError::fetch());
    for (size_t i = 0; i < edges.size(); ++i) {
      auto item = edge_to_py(edges[i]);
      if (!item) {
        Py_DECREF(list);
        return py_fail(std::move(item).error());
      }
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), *item);
    }
    return list;
  });
}

}  // namespace dz::py
