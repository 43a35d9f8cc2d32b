#include "python/value_conversion.hpp"

#include <datetime.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "datetime/civil.hpp"
#include "datetime/format.hpp"
#include "json/json_reader.hpp"
#include "json/json_value.hpp"
#include "python/extract.hpp"
#include "python/json_conversion.hpp"
#include "python/numpy_api.hpp"
#include "sql/json/jsonb.hpp"
#include "sql/types/value.hpp"

namespace dz::py {

namespace {

using sql::Value;
using sql::ValueKind;
using namespace dz::datetime;

// The datetime C API, imported once per process (under the interpreter lock).
PyResult<void> ensure_datetime() {
  if (PyDateTimeAPI != nullptr) return {};
  PyDateTime_IMPORT;
  if (PyDateTimeAPI == nullptr) return py_fail(PendingError::fetch());
  return {};
}

ObjResult str_result(const std::string& s) {
  PyObject* o = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  if (o == nullptr) return py_fail(PendingError::fetch());
  return o;
}

ObjResult bytes_result(std::span<const uint8_t> b) {
  PyObject* o = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
  if (o == nullptr) return py_fail(PendingError::fetch());
  return o;
}

ObjResult checked(PyObject* o) {
  if (o == nullptr) return py_fail(PendingError::fetch());
  return o;
}

ObjResult time_to_py(int64_t micros) {
  if (micros < 0 || micros >= kMicrosPerDay) return str_result(format_time(micros));
  DZ_PY_CHECK(ensure_datetime());
  const auto us = static_cast<int>(micros % 1'000'000);
  const int64_t secs = micros / 1'000'000;
  return checked(PyTime_FromTime(static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                                 static_cast<int>(secs % 60), us));
}

ObjResult date_to_py(int32_t days) {
  if (days != kDateNegInfinity && days != kDatePosInfinity) {
    CivilDate c = civil_from_days(days);
    if (c.year >= 1 && c.year <= 9999) {
      DZ_PY_CHECK(ensure_datetime());
      return checked(PyDate_FromDate(static_cast<int>(c.year), static_cast<int>(c.month), static_cast<int>(c.day)));
    }
  }
  return str_result(format_date(days));
}

ObjResult timestamp_to_py(int64_t micros) {
  if (micros != kTimestampNegInfinity && micros != kTimestampPosInfinity) {
    const int64_t days = floor_div(micros, kMicrosPerDay);
    const int64_t tod = micros - days * kMicrosPerDay;
    CivilDate c = civil_from_days(days);
    if (c.year >= 1 && c.year <= 9999) {
      DZ_PY_CHECK(ensure_datetime());
      const int64_t secs = tod / 1'000'000;
      return checked(PyDateTime_FromDateAndTime(static_cast<int>(c.year), static_cast<int>(c.month),
                                                static_cast<int>(c.day), static_cast<int>(secs / 3600),
                                                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60),
                                                static_cast<int>(tod % 1'000'000)));
    }
  }
  return str_result(format_timestamp(micros));
}

ObjResult interval_to_py(const sql::Interval& iv) {
  PyObject* d = PyDict_New();
  if (d == nullptr) return py_fail(PendingError::fetch());
  const std::pair<const char*, long long> items[] = {{"months", iv.months}, {"days", iv.days}, {"micros", iv.micros}};
  for (auto& [key, v] : items) {
    PyObject* n = PyLong_FromLongLong(v);
    if (n == nullptr || PyDict_SetItemString(d, key, n) < 0) {
      Py_XDECREF(n);
      Py_DECREF(d);
      return py_fail(PendingError::fetch());
    }
    Py_DECREF(n);
  }
  return d;
}

ObjResult list_of(size_t n, auto&& element) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
  if (list == nullptr) return py_fail(PendingError::fetch());
  for (size_t i = 0; i < n; ++i) {
    ObjResult item = element(i);
    if (!item) {
      Py_DECREF(list);
      return item;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), *item);
  }
  return list;
}

}  // namespace

ObjResult value_to_py(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: Py_RETURN_NONE;
    case ValueKind::Integer: return checked(PyLong_FromLongLong(v.as_integer()));
    case ValueKind::Real: return checked(PyFloat_FromDouble(v.as_real()));
    case ValueKind::Text: {
      auto t = v.as_text();
      return checked(PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size())));
    }
    case ValueKind::Blob:
    case ValueKind::TsVector:
    case ValueKind::TsQuery:
      return bytes_result(v.as_bytes());
    case ValueKind::Boolean: return PyBool_FromLong(v.as_bool());
    case ValueKind::Time: return time_to_py(v.as_time());
    case ValueKind::Date: return date_to_py(v.as_date());
    case ValueKind::Timestamp: return timestamp_to_py(v.as_timestamp());
    case ValueKind::Interval: return interval_to_py(v.as_interval());
    case ValueKind::Json: {
      auto parsed = json::json_from_str(v.as_text());
      if (!parsed) return str_result(std::string(v.as_text()));
      return json_value_to_py(*parsed);
    }
    case ValueKind::Jsonb: {
      auto decoded = sql::jsonb_decode(v.as_bytes());
      if (!decoded) return bytes_result(v.as_bytes());
      return json_value_to_py(*decoded);
    }
    case ValueKind::Array: {
      auto items = v.as_array();
      return list_of(items.size(), [&](size_t i) { return value_to_py(items[i]); });
    }
    case ValueKind::Vector: {
      auto xs = v.as_vector();
      return list_of(xs.size(), [&](size_t i) { return checked(PyFloat_FromDouble(xs[i])); });
    }
  }
  return py_fail(PyExc_SystemError, "unknown value kind");
}

namespace {

PendingError unsupported_type() {
  return PendingError::builtin(
      PyExc_ValueError,
      "unsupported SQL parameter type (use None/bool/int/float/str/bytes/datetime/date/time/list/dict)");
}

bool is_numpy_bool_type(PyObject* obj) {
  const char* name = Py_TYPE(obj)->tp_name;
  return std::strcmp(name, "numpy.bool_") == 0 || std::strcmp(name, "numpy.bool") == 0;
}

PyResult<Value> datetime_to_value(PyObject* obj) {
  int64_t days = 0;
  const auto out_of_range = [] { return PendingError::builtin(PyExc_ValueError, "datetime out of range"); };
  if (!validate_civil_date(PyDateTime_GET_YEAR(obj), PyDateTime_GET_MONTH(obj), PyDateTime_GET_DAY(obj), days))
    return py_fail(out_of_range());
  const int64_t tod = PyDateTime_DATE_GET_HOUR(obj) * 3'600'000'000ll + PyDateTime_DATE_GET_MINUTE(obj) * 60'000'000ll +
                      PyDateTime_DATE_GET_SECOND(obj) * 1'000'000ll + PyDateTime_DATE_GET_MICROSECOND(obj);
  if (tod > kMicrosPerDay) return py_fail(out_of_range());
  int64_t micros;
  if (__builtin_mul_overflow(days, kMicrosPerDay, &micros) || __builtin_add_overflow(micros, tod, &micros) ||
      micros == kTimestampNegInfinity || micros == kTimestampPosInfinity)
    return py_fail(out_of_range());
  PyObject* offset = PyObject_CallMethod(obj, "utcoffset", nullptr);
  if (offset == nullptr) return py_fail(PendingError::fetch());
  if (offset != Py_None) {
    if (!PyDelta_Check(offset)) {
      Py_DECREF(offset);
      return py_fail(utcoffset_not_timedelta_error());
    }
    const int64_t off = PyDateTime_DELTA_GET_DAYS(offset) * kMicrosPerDay +
                        PyDateTime_DELTA_GET_SECONDS(offset) * 1'000'000ll +
                        PyDateTime_DELTA_GET_MICROSECONDS(offset);
    if (__builtin_sub_overflow(micros, off, &micros) || micros == kTimestampNegInfinity ||
        micros == kTimestampPosInfinity) {
      Py_DECREF(offset);
      return py_fail(out_of_range());
    }
  }
  Py_DECREF(offset);
  return Value::timestamp(micros);
}

PyResult<std::optional<Value>> float32_vector(PyObject* obj) {
  if (!PyArray_Check(obj)) return std::optional<Value>();
  auto* arr = reinterpret_cast<PyArrayObject*>(obj);
  if (PyArray_NDIM(arr) != 1 || !PyArray_EquivTypenums(PyArray_DESCR(arr)->type_num, NPY_FLOAT32) ||
      !PyArray_ISNOTSWAPPED(arr))
    return std::optional<Value>();
  const npy_intp n = PyArray_DIM(arr, 0);
  if (n >= 2 && PyArray_STRIDE(arr, 0) != static_cast<npy_intp>(sizeof(float)))
    return py_fail(PyExc_ValueError, "vector parameter must be C-contiguous");
  std::vector<float> xs(static_cast<size_t>(n));
  if (n > 0) std::memcpy(xs.data(), PyArray_DATA(arr), xs.size() * sizeof(float));
  DZ_PY_CHECK(check_finite_f32("vector parameter", xs));
  return std::optional<Value>(Value::vector(xs));
}

}  // namespace

namespace {

// The four plain kinds most parameters are, by exact type, before the
// checks below look for datetime and NumPy objects (whose first use imports
// NumPy). None when `obj` is of none of them.
std::optional<PyResult<Value>> plain_to_value(PyObject* obj) {
  if (PyLong_CheckExact(obj)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow != 0) return PyResult<Value>(py_fail(int_param_overflow_error()));
    return PyResult<Value>(Value::integer(v));
  }
  if (PyFloat_CheckExact(obj)) return PyResult<Value>(Value::real(PyFloat_AS_DOUBLE(obj)));
  if (PyUnicode_CheckExact(obj)) {
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(obj, &len);
    if (s == nullptr) return PyResult<Value>(py_fail(PendingError::fetch()));
    return PyResult<Value>(Value::text(std::string_view(s, static_cast<size_t>(len))));
  }
  if (PyBytes_CheckExact(obj)) {
    return PyResult<Value>(Value::blob(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj)), static_cast<size_t>(PyBytes_GET_SIZE(obj)))));
  }
  return std::nullopt;
}

}  // namespace

PyResult<Value> py_to_value(PyObject* obj) {
  if (obj == Py_None) return Value::null();
  if (auto plain = plain_to_value(obj)) return std::move(*plain);
  if (PyBool_Check(obj)) return Value::boolean(obj == Py_True);
  if (is_numpy_bool_type(obj)) {
    int truth = PyObject_IsTrue(obj);
    if (truth < 0) return py_fail(PendingError::fetch());
    return Value::boolean(truth != 0);
  }
  DZ_PY_CHECK(ensure_datetime());
  if (PyDateTime_Check(obj)) return datetime_to_value(obj);
  if (PyDate_Check(obj)) {
    int64_t days = 0;
    if (!validate_civil_date(PyDateTime_GET_YEAR(obj), PyDateTime_GET_MONTH(obj), PyDateTime_GET_DAY(obj), days) ||
        days < INT32_MIN || days > INT32_MAX)
      return py_fail(PyExc_ValueError, "date out of range");
    return Value::date(static_cast<int32_t>(days));
  }
  if (PyTime_Check(obj)) {
    const int64_t micros = PyDateTime_TIME_GET_HOUR(obj) * 3'600'000'000ll +
                           PyDateTime_TIME_GET_MINUTE(obj) * 60'000'000ll +
                           PyDateTime_TIME_GET_SECOND(obj) * 1'000'000ll + PyDateTime_TIME_GET_MICROSECOND(obj);
    if (micros > kMicrosPerDay) return py_fail(PyExc_ValueError, "time out of range");
    return Value::time(micros);
  }
  if (ensure_numpy()) {
    auto vec = DZ_PY_TRY(float32_vector(obj));
    if (vec) return std::move(*vec);
  }
  if (PyObject* index = PyNumber_Index(obj)) {
    long long v = PyLong_AsLongLong(index);
    Py_DECREF(index);
    if (v == -1 && PyErr_Occurred()) return py_fail(int_param_overflow_error());
    return Value::integer(v);
  }
  PyErr_Clear();
  double d = PyFloat_AsDouble(obj);
  if (!(d == -1.0 && PyErr_Occurred())) return Value::real(d);
  PyErr_Clear();
  if (PyUnicode_Check(obj)) {
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(obj, &len);
    if (s == nullptr) return py_fail(PendingError::fetch());
    return Value::text(std::string_view(s, static_cast<size_t>(len)));
  }
  if (PyBytes_Check(obj)) {
    return Value::blob(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj)),
                                                static_cast<size_t>(PyBytes_GET_SIZE(obj))));
  }
  if (PyList_Check(obj)) {
    std::vector<Value> items;
    items.reserve(static_cast<size_t>(PyList_GET_SIZE(obj)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(obj); ++i) items.push_back(DZ_PY_TRY(py_to_value(PyList_GET_ITEM(obj, i))));
    return Value::array(std::move(items));
  }
  if (PyDict_Check(obj)) {
    std::string text = DZ_PY_TRY(py_json_dumps(obj));
    // json.dumps writes NaN and Infinity as tokens no JSON reader accepts:
    // refuse them here rather than store text that cannot be read back.
    auto check = json::json_from_str(text);
    if (!check) return py_fail(json_error_to_py(check.error()));
    return Value::json(text);
  }
  return py_fail(unsupported_type());
}

PyResult<std::optional<std::vector<Value>>> params_to_values(const std::vector<PyObject*>* items) {
  if (items == nullptr) return std::optional<std::vector<Value>>();
  std::vector<Value> out;
  out.reserve(items->size());
  for (PyObject* item : *items) out.push_back(DZ_PY_TRY(py_to_value(item)));
  return std::optional<std::vector<Value>>(std::move(out));
}

namespace {

// Whether every item of the list is of a kind whose conversion runs no
// Python code (None, bool and the exact plain kinds), so none can change it.
bool list_converts_in_place(PyObject* list) {
  const Py_ssize_t n = PyList_GET_SIZE(list);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    if (item != Py_None && !PyLong_CheckExact(item) && !PyFloat_CheckExact(item) && !PyUnicode_CheckExact(item) &&
        !PyBytes_CheckExact(item) && !PyBool_Check(item)) {
      return false;
    }
  }
  return true;
}

}  // namespace

PyResult<std::vector<Value>> sequence_to_values(PyObject* params) {
  if (!PyTuple_CheckExact(params) && !PyList_CheckExact(params)) {
    const SequenceItems items = DZ_PY_TRY(py_take_sequence(params));
    std::optional<std::vector<Value>> values = DZ_PY_TRY(params_to_values(&items.items()));
    return std::move(*values);
  }
  // Lists and tuples are read by index. A list is copied first, as the
  // sequence reader does, unless no conversion can run Python code that
  // changes it.
  PyObject* items = PyTuple_CheckExact(params) || list_converts_in_place(params)
                        ? Py_NewRef(params)
                        : PyList_GetSlice(params, 0, PY_SSIZE_T_MAX);
  if (items == nullptr) return py_fail(PendingError::fetch());
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
  PyObject** item = PySequence_Fast_ITEMS(items);
  std::vector<Value> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyResult<Value> v = py_to_value(item[i]);
    if (!v) {
      Py_DECREF(items);
      return py_fail(std::move(v).error());
    }
    out.push_back(std::move(*v));
  }
  Py_DECREF(items);
  return out;
}

}  // namespace dz::py
