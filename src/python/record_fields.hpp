// Shared pieces of the read-only record classes: wrapping a value into an
// instance, attribute getters, and Python values of plain fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/binding.hpp"

namespace dz::py {

template <class T>
ObjResult wrap_record(PyTypeObject* type, T&& value) {
  if (type == nullptr) return py_fail(PendingError::fetch());
  PyObject* obj = make_instance(type, std::forward<T>(value));
  if (obj == nullptr) return py_fail(PendingError::fetch());
  return obj;
}

// An attribute getter: `read` gives a new reference or NULL with an error
// set. Records are never borrowed exclusively.
template <class T, class Read>
PyObject* read_record(PyObject* self, Read&& read) {
  return run_entry([&]() -> ObjResult {
    SharedBorrow b(borrow_counter<T>(self));
    if (!b.ok()) return py_fail(SharedBorrow::conflict());
    PyObject* out = read(native<T>(self));
    if (out == nullptr) return py_fail(PendingError::fetch());
    return out;
  });
}

// A copy of the record held by an instance of exactly `type`.
template <class T>
PyResult<T> record_value(PyObject* obj, PyTypeObject* type, const char* class_name, const char* param) {
  if (type == nullptr) return py_fail(PendingError::fetch());
  if (obj == nullptr || Py_TYPE(obj) != type) {
    return py_fail(not_instance_error(obj, class_name).with_note(std::string("while processing '") + param + "'"));
  }
  SharedBorrow b(borrow_counter<T>(obj));
  if (!b.ok()) return py_fail(SharedBorrow::conflict());
  return native<T>(obj);
}

inline PyObject* py_text(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
}
inline PyObject* py_opt_text(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return py_text(*s);
}
inline PyObject* py_opt_i64(const std::optional<int64_t>& v) {
  if (!v) Py_RETURN_NONE;
  return PyLong_FromLongLong(*v);
}
PyObject* py_text_list(const std::vector<std::string>& items);

// "true" or "false", as record texts print booleans.
inline const char* bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace dz::py
