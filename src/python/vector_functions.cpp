#include "python/vector_functions.hpp"

#include <cmath>
#include <cstring>
#include <string>

#include "python/binding.hpp"
#include "python/extract.hpp"
#include "vector/orvex/distance.hpp"
#include "vector/orvex/point.hpp"

namespace dz::py {

const char* vector_metric_name(VectorMetric metric) {
  switch (metric) {
    case VectorMetric::L2: return "l2";
    case VectorMetric::Inner: return "inner";
    case VectorMetric::Cosine: return "cosine";
  }
  return "l2";
}

PyResult<VectorMetric> parse_vector_metric(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "l2" || lower == "euclidean") return VectorMetric::L2;
  if (lower == "inner" || lower == "ip" || lower == "dot" || lower == "inner_product") return VectorMetric::Inner;
  if (lower == "cosine" || lower == "cos") return VectorMetric::Cosine;
  return py_fail(PyExc_ValueError, "unknown metric '" + lower + "' (l2|inner|cosine)");
}

PyResult<std::vector<float>> vector_from_array(const char* name, PyArrayObject* array) {
  const npy_intp n = PyArray_DIM(array, 0);
  const npy_intp stride = PyArray_STRIDE(array, 0);
  if (stride != static_cast<npy_intp>(sizeof(float)) && n >= 2)
    return py_fail(PyExc_ValueError, std::string(name) + " must be C-contiguous");
  std::vector<float> out(static_cast<size_t>(n));
  if (n > 0) std::memcpy(out.data(), PyArray_DATA(array), static_cast<size_t>(n) * sizeof(float));
  for (float v : out) {
    if ((std::bit_cast<uint32_t>(v) & 0x7FFFFFFFu) > 0x7F7FFFFFu)
      return py_fail(PyExc_ValueError, std::string(name) + " contains non-finite values (NaN or inf)");
  }
  return out;
}

namespace {

PyResult<PyArrayObject*> vector_arg(const char* param, PyObject* obj) {
  return for_param(param, as_exact_array(obj, 1, NPY_FLOAT32, "float32"));
}

// The sequential double-precision inner product from -0.0, rounded once.
float inner_product_f32(const std::vector<float>& a, const std::vector<float>& b) {
  return static_cast<float>(orvex::inner_product(a, b));
}

struct Pair {
  std::vector<float> a, b;
};

PyResult<Pair> checked_pair(PyArrayObject* a, PyArrayObject* b) {
  Pair p{DZ_PY_TRY(vector_from_array("a", a)), DZ_PY_TRY(vector_from_array("b", b))};
  if (p.a.size() != p.b.size())
    return py_fail(PyExc_ValueError,
                   "length mismatch: " + std::to_string(p.a.size()) + " vs " + std::to_string(p.b.size()));
  return p;
}

float compute(VectorMetric metric, const Pair& p) {
  switch (metric) {
    case VectorMetric::L2: return orvex::l2_squared_distance(p.a, p.b);
    case VectorMetric::Inner: return -inner_product_f32(p.a, p.b);
    case VectorMetric::Cosine: return orvex::cosine_distance(p.a, p.b);
  }
  return 0.0f;
}

const char* const kAB[] = {"a", "b"};
const char* const kABMetric[] = {"a", "b", "metric"};
const char* const kV[] = {"v"};

template <class Op>
PyObject* two_vector_entry(const ArgumentDescription& desc, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames, Op op) {
  return run_entry([&]() -> ObjResult {
    PyObject* slots[2];
    if (!bind_fastcall(desc, args, nargs, kwnames, slots)) return py_fail(PendingError::fetch());
    PyArrayObject* a = DZ_PY_TRY(vector_arg("a", slots[0]));
    PyArrayObject* b = DZ_PY_TRY(vector_arg("b", slots[1]));
    Pair p = DZ_PY_TRY(checked_pair(a, b));
    return PyFloat_FromDouble(static_cast<double>(op(p)));
  });
}

const ArgumentDescription kL2Args{nullptr, "vector_l2_squared", kAB, 2, {}};
PyObject* vector_l2_squared(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return two_vector_entry(kL2Args, args, nargs, kw, [](const Pair& p) { return compute(VectorMetric::L2, p); });
}

const ArgumentDescription kInnerArgs{nullptr, "vector_inner_product", kAB, 2, {}};
PyObject* vector_inner_product(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return two_vector_entry(kInnerArgs, args, nargs, kw, [](const Pair& p) { return inner_product_f32(p.a, p.b); });
}

const ArgumentDescription kCosineArgs{nullptr, "vector_cosine", kAB, 2, {}};
PyObject* vector_cosine(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return two_vector_entry(kCosineArgs, args, nargs, kw,
                          [](const Pair& p) { return compute(VectorMetric::Cosine, p); });
}

const ArgumentDescription kDistanceArgs{nullptr, "vector_distance", kABMetric, 2, {}};
PyObject* vector_distance(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* slots[3];
    if (!bind_fastcall(kDistanceArgs, args, nargs, kw, slots)) return py_fail(PendingError::fetch());
    PyArrayObject* a = DZ_PY_TRY(vector_arg("a", slots[0]));
    PyArrayObject* b = DZ_PY_TRY(vector_arg("b", slots[1]));
    std::string name = slots[2] ? DZ_PY_TRY(for_param("metric", py_take_string(slots[2]))) : std::string("l2");
    VectorMetric metric = DZ_PY_TRY(parse_vector_metric(name));
    Pair p = DZ_PY_TRY(checked_pair(a, b));
    return PyFloat_FromDouble(static_cast<double>(compute(metric, p)));
  });
}

const ArgumentDescription kNormalizeArgs{nullptr, "vector_normalize", kV, 1, {}};
PyObject* vector_normalize(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return run_entry([&]() -> ObjResult {
    PyObject* slots[1];
    if (!bind_fastcall(kNormalizeArgs, args, nargs, kw, slots)) return py_fail(PendingError::fetch());
    PyArrayObject* v = DZ_PY_TRY(vector_arg("v", slots[0]));
    std::vector<float> x = DZ_PY_TRY(vector_from_array("v", v));
    if (!x.empty()) orvex::normalize_rows(x, x.size());
    npy_intp dims[1] = {static_cast<npy_intp>(x.size())};
    PyObject* out = PyArray_SimpleNew(1, dims, NPY_FLOAT32);
    if (out == nullptr) return py_fail(PendingError::fetch());
    if (!x.empty()) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out)), x.data(), x.size() * sizeof(float));
    return out;
  });
}

}  // namespace

PyMethodDef kVectorL2SquaredDef = {"vector_l2_squared", fastcall(vector_l2_squared), METH_FASTCALL | METH_KEYWORDS,
                                   "vector_l2_squared(a, b)\n--\n\n"
                                   "Squared L2 distance between two equal-length float32 vectors."};
PyMethodDef kVectorInnerProductDef = {"vector_inner_product", fastcall(vector_inner_product),
                                      METH_FASTCALL | METH_KEYWORDS,
                                      "vector_inner_product(a, b)\n--\n\n"
                                      "Inner product (dot) between two equal-length float32 vectors."};
PyMethodDef kVectorCosineDef = {"vector_cosine", fastcall(vector_cosine), METH_FASTCALL | METH_KEYWORDS,
                                "vector_cosine(a, b)\n--\n\n"
                                "Cosine distance `1 - cos(a, b)` between two equal-length float32 vectors."};
PyMethodDef kVectorDistanceDef = {
    "vector_distance", fastcall(vector_distance), METH_FASTCALL | METH_KEYWORDS,
    "vector_distance(a, b, metric=\"l2\")\n--\n\n"
    "Distance under the named metric (`l2` = squared L2, `inner` = -dot, `cosine` = 1-cos)."};
PyMethodDef kVectorNormalizeDef = {"vector_normalize", fastcall(vector_normalize), METH_FASTCALL | METH_KEYWORDS,
                                   "vector_normalize(v)\n--\n\n"
                                   "L2-normalized copy of `v` as a numpy float32 array."};

}  // namespace dz::py
