#include "python/vector_index.hpp"

#include <cstring>
#include <optional>
#include <string>

#include "python/binding.hpp"
#include "python/class_builder.hpp"
#include "python/exceptions.hpp"
#include "python/extract.hpp"
#include "python/numpy_api.hpp"
#include "python/vector_functions.hpp"
#include "vector/ann.hpp"

namespace dz::py {

namespace {

using vector::AnnIndex;
using vector::AttributeFilter;

// ------------------------------------------------------------------ Filter

PyResult<std::vector<uint32_t>> filter_values(PyObject* obj) {
  std::vector<uint32_t> out;
  if (PyUnicode_Check(obj)) return py_fail(PyExc_TypeError, "a str is not accepted where a sequence is expected");
  PyObject* it = PyObject_GetIter(obj);
  if (it == nullptr) return py_fail(PendingError::fetch());
  while (PyObject* item = PyIter_Next(it)) {
    auto v = py_take_u32(item);
    Py_DECREF(item);
    if (!v) {
      Py_DECREF(it);
      return py_fail(std::move(v).error());
    }
    out.push_back(*v);
  }
  Py_DECREF(it);
  if (PyErr_Occurred()) return py_fail(PendingError::fetch());
  return out;
}

PyResult<AttributeFilter> filter_from_constraints(PyObject* obj) {
  AttributeFilter terms;
  if (obj == nullptr || obj == Py_None) return terms;
  if (PyUnicode_Check(obj)) return py_fail(PyExc_TypeError, "a str is not accepted where a sequence is expected");
  PyObject* it = PyObject_GetIter(obj);
  if (it == nullptr) return py_fail(PendingError::fetch());
  while (PyObject* pair = PyIter_Next(it)) {
    auto term = [&]() -> PyResult<orvex::FilterTerm> {
      if (!PyTuple_Check(pair))
        return py_fail(PyExc_TypeError, std::string("'") + Py_TYPE(pair)->tp_name + "' object is not a tuple");
      if (PyTuple_GET_SIZE(pair) != 2)
        return py_fail(PyExc_TypeError, "expected a tuple of length 2, got length " +
                                            std::to_string(PyTuple_GET_SIZE(pair)));
      uint64_t attr = DZ_PY_TRY(py_take_u64(PyTuple_GET_ITEM(pair, 0)));
      return orvex::FilterTerm{attr, DZ_PY_TRY(filter_values(PyTuple_GET_ITEM(pair, 1)))};
    }();
    Py_DECREF(pair);
    if (!term) {
      Py_DECREF(it);
      return py_fail(std::move(term).error());
    }
    terms.push_back(std::move(*term));
  }
  Py_DECREF(it);
  if (PyErr_Occurred()) return py_fail(PendingError::fetch());
  return orvex::orvex_normalize_filter(std::move(terms));
}

const char* const kFilterPos[] = {"constraints"};
const ArgumentDescription kFilterNew{"Filter", "__new__", kFilterPos, 0, {}};

PyObject* filter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return run_entry([&]() -> ObjResult {
    PyObject* slots[1];
    if (!bind_tuple_dict(kFilterNew, args, kwargs, slots)) return py_fail(PendingError::fetch());
    AttributeFilter f = DZ_PY_TRY(for_param("constraints", filter_from_constraints(slots[0])));
    PyObject* obj = make_instance(type, std::move(f));
    if (obj == nullptr) return py_fail(PendingError::fetch());
    return obj;
  });
}

const char* const kEqPos[] = {"attr", "val"};
const ArgumentDescription kFilterEq{"Filter", "eq", kEqPos, 2, {}};

PyObject* filter_eq(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* slots[2];
    if (!bind_fastcall(kFilterEq, args, nargs, kw, slots)) return py_fail(PendingError::fetch());
    uint64_t attr = DZ_PY_TRY(for_param("attr", py_take_u64(slots[0])));
    uint32_t val = DZ_PY_TRY(for_param("val", py_take_u32(slots[1])));
    PyTypeObject* type = filter_type();
    if (type == nullptr) return py_fail(PendingError::fetch());
    PyObject* obj = make_instance(type, AttributeFilter{orvex::FilterTerm{attr, {val}}});
    if (obj == nullptr) return py_fail(PendingError::fetch());
    return obj;
  });
}

PyObject* filter_strength(PyObject* self, PyObject*) {
  return run_entry([&]() -> ObjResult {
    SharedBorrow b(borrow_counter<AttributeFilter>(self));
    if (!b.ok()) return py_fail(SharedBorrow::conflict());
    return PyLong_FromSize_t(native<AttributeFilter>(self).size());
  });
}

void filter_dealloc(PyObject* self) { destroy_instance<AttributeFilter>(self); }

PyMethodDef kFilterMethods[] = {
    {"eq", fastcall(filter_eq),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "eq(attr, val)\n--\n\nA filter requiring attribute `attr` to equal `val`."},
    {"strength", filter_strength, METH_NOARGS, "strength($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

const ClassSpec kFilterSpec{"Filter",
                            "Filter(constraints=None)",
                            "A conjunctive attribute filter for `VectorIndex.search`.",
                            sizeof(Instance<AttributeFilter>),
                            filter_new,
                            nullptr,
                            nullptr,
                            filter_dealloc,
                            kFilterMethods,
                            nullptr};

// ------------------------------------------------------------------ VectorIndex

struct IndexState {
  AnnIndex index;
  VectorMetric metric;
};

constexpr size_t kDefaultSearchWidth = 128;

const char* const kIndexPos[] = {"vectors", "ids", "metric"};
const KeywordParam kIndexKw[] = {{"attrs", false}};
const ArgumentDescription kIndexNew{"VectorIndex", "__new__", kIndexPos, 2, kIndexKw};

PyResult<std::vector<vector::AnnBuildRow>> build_rows(PyArrayObject* vectors, PyArrayObject* ids,
                                                      PyArrayObject* attrs) {
  const npy_intp rows = PyArray_DIM(vectors, 0);
  const npy_intp dim = PyArray_DIM(vectors, 1);
  if (rows == 0) return py_fail(PyExc_ValueError, "vectors must have at least one row");
  if (dim < 1 || dim > 65535)
    return py_fail(PyExc_ValueError, "dim " + std::to_string(dim) + " out of range (1..=65535)");
  if (PyArray_DIM(ids, 0) != rows)
    return py_fail(PyExc_ValueError,
                   "ids length " + std::to_string(PyArray_DIM(ids, 0)) + " != " + std::to_string(rows) + " vector rows");
  for (npy_intp i = 0; i < rows; ++i)
    for (npy_intp j = 0; j < dim; ++j) {
      float v;
      std::memcpy(&v, PyArray_GETPTR2(vectors, i, j), sizeof v);
      if ((std::bit_cast<uint32_t>(v) & 0x7FFFFFFFu) > 0x7F7FFFFFu)
        return py_fail(PyExc_ValueError, "vectors contains non-finite values (NaN or inf)");
    }
  npy_intp m = 0;
  if (attrs != nullptr) {
    if (PyArray_DIM(attrs, 0) != rows) return py_fail(PyExc_ValueError, "attrs rows must match vectors rows");
    m = PyArray_DIM(attrs, 1);
  }
  std::vector<vector::AnnBuildRow> out(static_cast<size_t>(rows));
  for (npy_intp i = 0; i < rows; ++i) {
    auto& row = out[static_cast<size_t>(i)];
    int64_t id;
    std::memcpy(&id, PyArray_GETPTR1(ids, i), sizeof id);
    row.row_id = static_cast<uint64_t>(id);
    row.vector.resize(static_cast<size_t>(dim));
    for (npy_intp j = 0; j < dim; ++j) std::memcpy(&row.vector[static_cast<size_t>(j)], PyArray_GETPTR2(vectors, i, j), 4);
    row.attributes.resize(static_cast<size_t>(m));
    for (npy_intp j = 0; j < m; ++j) std::memcpy(&row.attributes[static_cast<size_t>(j)], PyArray_GETPTR2(attrs, i, j), 4);
  }
  return out;
}

PyObject* index_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return run_entry([&]() -> ObjResult {
    PyObject* slots[4];
    if (!bind_tuple_dict(kIndexNew, args, kwargs, slots)) return py_fail(PendingError::fetch());
    PyArrayObject* vectors = DZ_PY_TRY(for_param("vectors", as_exact_array(slots[0], 2, NPY_FLOAT32, "float32")));
    PyArrayObject* ids = DZ_PY_TRY(for_param("ids", as_exact_array(slots[1], 1, NPY_INT64, "int64")));
    std::string metric_name = slots[2] ? DZ_PY_TRY(for_param("metric", py_take_string(slots[2]))) : std::string("l2");
    PyArrayObject* attrs = nullptr;
    if (slots[3] != nullptr && slots[3] != Py_None)
      attrs = DZ_PY_TRY(for_param("attrs", as_exact_array(slots[3], 2, NPY_UINT32, "uint32")));
    VectorMetric metric = DZ_PY_TRY(parse_vector_metric(metric_name));
    auto rows = DZ_PY_TRY(build_rows(vectors, ids, attrs));
    const size_t m = attrs ? static_cast<size_t>(PyArray_DIM(attrs, 1)) : 0;
    const auto dim = static_cast<uint16_t>(PyArray_DIM(vectors, 1));
    auto built = without_gil(
        [&] { return AnnIndex::build(std::move(rows), m, static_cast<uint8_t>(metric), dim); });
    if (!built) return py_fail(raise_with_category(ExceptionCategory::Data, built.error().display()));
    PyObject* obj = make_instance(type, IndexState{std::move(*built), metric});
    if (obj == nullptr) return py_fail(PendingError::fetch());
    return obj;
  });
}

template <class Body>
PyObject* with_index(PyObject* self, Body&& body) {
  return run_entry([&]() -> ObjResult {
    SharedBorrow b(borrow_counter<IndexState>(self));
    if (!b.ok()) return py_fail(SharedBorrow::conflict());
    return body(native<IndexState>(self));
  });
}

const char* const kSearchPos[] = {"query", "k"};
const KeywordParam kSearchKw[] = {{"ef", false}, {"filter", false}};
const ArgumentDescription kSearch{"VectorIndex", "search", kSearchPos, 1, kSearchKw};

PyObject* index_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return with_index(self, [&](IndexState& st) -> ObjResult {
    PyObject* slots[4];
    if (!bind_fastcall(kSearch, args, nargs, kw, slots)) return py_fail(PendingError::fetch());
    PyArrayObject* query = DZ_PY_TRY(for_param("query", as_exact_array(slots[0], 1, NPY_FLOAT32, "float32")));
    uint64_t k = slots[1] ? DZ_PY_TRY(for_param("k", py_take_u64(slots[1]))) : 10;
    std::optional<uint64_t> ef;
    if (slots[2] != nullptr && slots[2] != Py_None) ef = DZ_PY_TRY(for_param("ef", py_take_u64(slots[2])));
    PyObject* filter_obj = nullptr;
    if (slots[3] != nullptr && slots[3] != Py_None) {
      PyTypeObject* ft = filter_type();
      if (ft == nullptr) return py_fail(PendingError::fetch());
      if (Py_TYPE(slots[3]) != ft) return py_fail(not_instance_error(slots[3], "Filter").with_note("while processing 'filter'"));
      filter_obj = slots[3];
    }
    std::optional<SharedBorrow> filter_borrow;
    if (filter_obj != nullptr) {
      filter_borrow.emplace(borrow_counter<AttributeFilter>(filter_obj));
      if (!filter_borrow->ok()) return py_fail(SharedBorrow::conflict());
    }
    std::vector<float> q = DZ_PY_TRY(vector_from_array("query", query));
    if (q.size() != st.index.dim())
      return py_fail(PyExc_ValueError, "query dim " + std::to_string(q.size()) + " != index dim " +
                                           std::to_string(st.index.dim()));
    const size_t width = ef ? static_cast<size_t>(*ef) : std::max<size_t>(4 * k, kDefaultSearchWidth);
    std::span<const orvex::FilterTerm> terms;
    if (filter_obj != nullptr) terms = native<AttributeFilter>(filter_obj);
    auto hits = st.index.search(q, static_cast<size_t>(k), width, terms);
    if (!hits) return py_fail(PyExc_ValueError, hits.error().display());
    npy_intp n[1] = {static_cast<npy_intp>(hits->size())};
    PyObject* ids = PyArray_SimpleNew(1, n, NPY_UINT64);
    PyObject* dists = PyArray_SimpleNew(1, n, NPY_FLOAT32);
    if (ids == nullptr || dists == nullptr) {
      Py_XDECREF(ids);
      Py_XDECREF(dists);
      return py_fail(PendingError::fetch());
    }
    auto* id_out = static_cast<uint64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(ids)));
    auto* d_out = static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(dists)));
    for (size_t i = 0; i < hits->size(); ++i) {
      id_out[i] = (*hits)[i].row_id;
      d_out[i] = (*hits)[i].distance;
    }
    return Py_BuildValue("(NN)", ids, dists);
  });
}

Py_ssize_t index_len(PyObject* self) {
  return run_size_entry([&]() -> PyResult<Py_ssize_t> {
    SharedBorrow b(borrow_counter<IndexState>(self));
    if (!b.ok()) return py_fail(SharedBorrow::conflict());
    return static_cast<Py_ssize_t>(native<IndexState>(self).index.size());
  });
}

PyObject* index_repr(PyObject* self) {
  return with_index(self, [](IndexState& st) -> ObjResult {
    std::string s = "VectorIndex(len=" + std::to_string(st.index.size()) + ", dim=" + std::to_string(st.index.dim()) +
                    ", metric=" + vector_metric_name(st.metric) + ")";
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  });
}

PyObject* index_dim(PyObject* self, void*) {
  return with_index(self, [](IndexState& st) -> ObjResult { return PyLong_FromLong(st.index.dim()); });
}

PyObject* index_metric(PyObject* self, void*) {
  return with_index(self, [](IndexState& st) -> ObjResult { return PyUnicode_FromString(vector_metric_name(st.metric)); });
}

void index_dealloc(PyObject* self) { destroy_instance<IndexState>(self); }

PyMethodDef kIndexMethods[] = {
    {"search", fastcall(index_search),
     METH_FASTCALL | METH_KEYWORDS,
     "search($self, query, k=10, *, ef=None, filter=None)\n--\n\n"
     "Top-k search. Returns `(ids, distances)` as numpy arrays (uint64, float32),\n"
     "ascending by distance. `filter` restricts by the build-time attributes."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kIndexGetSet[] = {
    {"dim", index_dim, nullptr, nullptr, nullptr},
    {"metric", index_metric, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassSpec kIndexSpec{"VectorIndex",
                           "VectorIndex(vectors, ids, metric=\"l2\", *, attrs=None)",
                           "In-memory filtered ANN index over a fixed `(id, vector)` snapshot. Immutable:\n"
                           "rebuild to change its contents.",
                           sizeof(Instance<IndexState>),
                           index_new,
                           index_repr,
                           index_len,
                           index_dealloc,
                           kIndexMethods,
                           kIndexGetSet};

}  // namespace

PyTypeObject* vector_index_type() {
  static TypeCell cell(kIndexSpec);
  return cell.get();
}

PyTypeObject* filter_type() {
  static TypeCell cell(kFilterSpec);
  return cell.get();
}

}  // namespace dz::py
