#include "python/extract.hpp"

#include <cmath>
#include <cstring>

#include "python/binding.hpp"

namespace dz::py {

namespace {

std::string type_name(PyObject* obj) { return Py_TYPE(obj)->tp_name; }

PendingError type_error(std::string message) { return PendingError::builtin(PyExc_TypeError, std::move(message)); }

bool is_numpy_bool(PyObject* obj) {
  PyTypeObject* t = Py_TYPE(obj);
  const char* name = t->tp_name;  // "numpy.bool_" or "numpy.bool"
  return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

// collections.abc.Sequence, imported once per process (under the lock).
PyResult<PyObject*> abc_sequence() {
  static PyObject* cell = nullptr;
  if (cell != nullptr) return cell;
  PyObject* module = PyImport_ImportModule("collections.abc");
  if (module == nullptr) return py_fail(PendingError::fetch());
  PyObject* cls = PyObject_GetAttrString(module, "Sequence");
  Py_DECREF(module);
  if (cls == nullptr) return py_fail(PendingError::fetch());
  if (!PyType_Check(cls)) {
    Py_DECREF(cls);
    return py_fail(type_error("collections.abc.Sequence is not a class"));
  }
  cell = cls;
  return cell;
}

// Iterates a sequence (never a str), calling `each` on every item.
template <class Each>
PyResult<void> for_each_in_sequence(PyObject* obj, Each&& each) {
  if (PyUnicode_Check(obj)) return py_fail(type_error("a str is not accepted where a sequence is expected"));
  if (!PySequence_Check(obj)) {
    PyObject* seq = DZ_PY_TRY(abc_sequence());
    int is = PyObject_IsInstance(obj, seq);
    if (is < 0) return py_fail(PendingError::fetch());
    if (is == 0) return py_fail(type_error("'" + type_name(obj) + "' object is not an instance of 'Sequence'"));
  }
  PyObject* it = PyObject_GetIter(obj);
  if (it == nullptr) return py_fail(PendingError::fetch());
  while (PyObject* item = PyIter_Next(it)) {
    auto r = each(item);
    Py_DECREF(item);
    if (!r) {
      Py_DECREF(it);
      return py_fail(std::move(r).error());
    }
  }
  Py_DECREF(it);
  if (PyErr_Occurred()) return py_fail(PendingError::fetch());
  return {};
}

}  // namespace

PyResult<bool> py_take_bool(PyObject* obj) {
  if (PyBool_Check(obj)) return obj == Py_True;
  if (is_numpy_bool(obj)) {
    inquiry to_bool = Py_TYPE(obj)->tp_as_number ? Py_TYPE(obj)->tp_as_number->nb_bool : nullptr;
    if (to_bool == nullptr)
      return py_fail(type_error("object of type '" + type_name(obj) + "' does not define a '__bool__' conversion"));
    int r = to_bool(obj);
    if (r < 0) return py_fail(PendingError::fetch());
    return r != 0;
  }
  return py_fail(type_error("'" + type_name(obj) + "' object cannot be converted to a bool"));
}

PyResult<double> py_take_f64(PyObject* obj) {
  if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) return py_fail(PendingError::fetch());
  return v;
}

PyResult<int64_t> py_take_i64(PyObject* obj) {
  long long v = PyLong_AsLongLong(obj);
  if (v == -1 && PyErr_Occurred()) return py_fail(PendingError::fetch());
  return static_cast<int64_t>(v);
}

PyResult<uint64_t> py_take_u64(PyObject* obj) {
  PyObject* index = PyLong_Check(obj) ? (Py_INCREF(obj), obj) : PyNumber_Index(obj);
  if (index == nullptr) return py_fail(PendingError::fetch());
  unsigned long long v = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return py_fail(PendingError::fetch());
  return static_cast<uint64_t>(v);
}

PyResult<uint32_t> py_take_u32(PyObject* obj) {
  long long v = PyLong_AsLongLong(obj);
  if (v == -1 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return py_fail(PendingError::fetch());
    PyErr_Clear();
    v = -1;
  }
  if (v < 0 || v > 0xFFFFFFFFll)
    return py_fail(PendingError::builtin(PyExc_OverflowError, "out of range integral type conversion attempted"));
  return static_cast<uint32_t>(v);
}

PyResult<std::string> py_take_string(PyObject* obj) {
  if (!PyUnicode_Check(obj)) return py_fail(type_error("'" + type_name(obj) + "' object cannot be converted to a str"));
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &len);
  if (s == nullptr) return py_fail(PendingError::fetch());
  return std::string(s, static_cast<size_t>(len));
}

PyResult<SecretBuffer> py_take_secret(PyObject* obj) {
  if (!PyUnicode_Check(obj)) return py_fail(type_error("'" + type_name(obj) + "' object cannot be converted to a str"));
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &len);
  if (s == nullptr) return py_fail(PendingError::fetch());
  return SecretBuffer(reinterpret_cast<const uint8_t*>(s), static_cast<size_t>(len));
}

SequenceItems::~SequenceItems() {
  for (PyObject* o : items_) drop_reference(o);
}

PyResult<SequenceItems> py_take_sequence(PyObject* obj) {
  SequenceItems out;
  auto r = for_each_in_sequence(obj, [&](PyObject* item) -> PyResult<void> {
    Py_INCREF(item);
    out.push(item);
    return {};
  });
  if (!r) return py_fail(std::move(r).error());
  return out;
}

PyResult<std::vector<std::string>> py_take_string_vec(PyObject* obj) {
  std::vector<std::string> out;
  auto r = for_each_in_sequence(obj, [&](PyObject* item) -> PyResult<void> {
    out.push_back(DZ_PY_TRY(py_take_string(item)));
    return {};
  });
  if (!r) return py_fail(std::move(r).error());
  return out;
}

PyResult<std::vector<std::string>> py_take_os_string_vec(PyObject* obj) {
  std::vector<std::string> out;
  auto r = for_each_in_sequence(obj, [&](PyObject* item) -> PyResult<void> {
    if (!PyUnicode_Check(item))
      return py_fail(type_error("'" + type_name(item) + "' object cannot be converted to a str"));
    PyObject* bytes = PyUnicode_EncodeFSDefault(item);
    if (bytes == nullptr) return py_fail(PendingError::fetch());
    out.emplace_back(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    return {};
  });
  if (!r) return py_fail(std::move(r).error());
  return out;
}

namespace {

// The floats of a one-dimensional NumPy array of native float32 or float64,
// read from its buffer whatever its strides; none for anything else, and
// for an array holding a NaN (whose bits the item-by-item road may change).
// Each item's iteration would give this very number (a float64 item
// narrowed to f32 as py_take_f32_vec narrows it), without a Python scalar
// per item.
std::optional<std::vector<float>> numpy_floats(PyObject* obj) {
  if (std::strcmp(Py_TYPE(obj)->tp_name, "numpy.ndarray") != 0) return std::nullopt;
  Py_buffer view;
  if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) != 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  const char* f = view.format != nullptr ? view.format : "B";
  if (*f == '@' || *f == '=' || *f == '<') ++f;  // native or little-endian, sized as the machine's
  const bool f32 = std::strcmp(f, "f") == 0 && view.itemsize == 4;
  const bool f64 = std::strcmp(f, "d") == 0 && view.itemsize == 8;
  std::optional<std::vector<float>> out;
  if (view.ndim == 1 && (f32 || f64)) {
    out.emplace(static_cast<size_t>(view.shape[0]));
    const char* p = static_cast<const char*>(view.buf);
    for (float& x : *out) {
      if (f32) {
        std::memcpy(&x, p, sizeof x);
      } else {
        double d;
        std::memcpy(&d, p, sizeof d);
        x = static_cast<float>(d);
      }
      if (std::isnan(x)) {
        out.reset();
        break;
      }
      p += view.strides[0];
    }
  }
  PyBuffer_Release(&view);
  return out;
}

}  // namespace

PyResult<std::vector<float>> py_take_f32_vec(PyObject* obj) {
  if (std::optional<std::vector<float>> floats = numpy_floats(obj)) return std::move(*floats);
  std::vector<float> out;
  auto r = for_each_in_sequence(obj, [&](PyObject* item) -> PyResult<void> {
    out.push_back(static_cast<float>(DZ_PY_TRY(py_take_f64(item))));
    return {};
  });
  if (!r) return py_fail(std::move(r).error());
  return out;
}

std::optional<uint32_t> py_dict_get_opt_u32(PyObject* dict, const char* key) {
  PyObject* v = PyDict_GetItemString(dict, key);  // borrowed; swallows lookup errors
  if (v == nullptr || PyBool_Check(v) || !PyLong_Check(v)) return std::nullopt;
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (overflow != 0 || n < 0 || n > 0xFFFFFFFFll) {
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<uint32_t>(n);
}

std::optional<PyUsage> usage_from_py(PyObject* obj) {
  if (!PyDict_Check(obj)) return std::nullopt;
  std::optional<double> cost;
  if (PyObject* c = PyDict_GetItemString(obj, "cost_usd"); c != nullptr && !PyBool_Check(c)) {
    double d = PyFloat_AsDouble(c);
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
    } else if (std::isfinite(d) && (d >= 0.0)) {
      cost = d;
    }
  }
  auto input = py_dict_get_opt_u32(obj, "input_tokens");
  auto output = py_dict_get_opt_u32(obj, "output_tokens");
  if (!input || !output) return std::nullopt;
  return PyUsage{*input, *output, cost};
}

PendingError int_param_overflow_error() {
  PyErr_Clear();
  return PendingError::builtin(PyExc_OverflowError, "integer parameter out of range for a 64-bit INTEGER column");
}

PendingError utcoffset_not_timedelta_error() {
  return PendingError::builtin(PyExc_ValueError, "datetime utcoffset must be a timedelta");
}

PyResult<void> check_finite_f32(const char* name, const std::vector<float>& values) {
  for (float v : values)
    if (!std::isfinite(v))
      return py_fail(PendingError::builtin(PyExc_ValueError, std::string(name) + " contains non-finite values (NaN or inf)"));
  return {};
}

}  // namespace dz::py
