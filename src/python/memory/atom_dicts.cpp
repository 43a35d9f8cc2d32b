#include "python/memory/atom_dicts.hpp"

#include "python/binding.hpp"
#include "python/extract.hpp"
#include "python/json_conversion.hpp"

namespace dz::py {

namespace {

// The value under `key`, borrowed; null when absent. A lookup that raises
// (a key whose hashing fails, a dict subclass) propagates.
PyResult<PyObject*> lookup(PyObject* dict, const char* key) {
  PyObject* value = PyDict_GetItemString(dict, key);
  if (value == nullptr && PyErr_Occurred()) return py_fail(PendingError::fetch());
  return value;
}

// Absent or None.
PyResult<PyObject*> optional_value(PyObject* dict, const char* key) {
  PyObject* value = DZ_PY_TRY(lookup(dict, key));
  return value == Py_None ? nullptr : value;
}

PendingError not_a(PyObject* obj, const char* what) {
  return PendingError::builtin(PyExc_TypeError,
                               std::string("'") + Py_TYPE(obj)->tp_name + "' object cannot be converted to '" + what + "'");
}

PyResult<mem::AtomInput> parse_dict(PyObject* dict) {
  mem::AtomInput atom;
  PyObject* kind = DZ_PY_TRY(lookup(dict, "kind"));
  if (kind == nullptr) return py_fail(PyExc_ValueError, "atom dict missing 'kind'");
  atom.kind = DZ_PY_TRY(py_take_string(kind));
  PyObject* text = DZ_PY_TRY(lookup(dict, "text"));
  if (text == nullptr) return py_fail(PyExc_ValueError, "atom dict missing 'text'");
  atom.text = DZ_PY_TRY(py_take_string(text));
  if (PyObject* v = DZ_PY_TRY(optional_value(dict, "payload"))) atom.payload = DZ_PY_TRY(py_to_json_value(v));
  atom.importance = 0.0f;
  if (PyObject* v = DZ_PY_TRY(optional_value(dict, "importance")))
    atom.importance = static_cast<float>(DZ_PY_TRY(py_take_f64(v)));
  atom.confidence = 1.0f;
  if (PyObject* v = DZ_PY_TRY(optional_value(dict, "confidence")))
    atom.confidence = static_cast<float>(DZ_PY_TRY(py_take_f64(v)));
  if (PyObject* v = DZ_PY_TRY(optional_value(dict, "created_at"))) atom.created_at = DZ_PY_TRY(py_take_i64(v));
  if (PyObject* v = DZ_PY_TRY(optional_value(dict, "expires_at"))) atom.expires_at = DZ_PY_TRY(py_take_i64(v));
  if (PyObject* v = DZ_PY_TRY(optional_value(dict, "immutable"))) atom.immutable = DZ_PY_TRY(py_take_bool(v));
  if (PyObject* v = DZ_PY_TRY(optional_value(dict, "embedding"))) atom.embedding = DZ_PY_TRY(py_take_f32_vec(v));
  return atom;
}

}  // namespace

PyResult<mem::AtomInput> atom_input_from_dict(PyObject* dict) { return parse_dict(dict); }

PyResult<void> check_atom_dict(PyObject* obj, const char* param) {
  if (PyDict_Check(obj)) return {};
  return py_fail(std::move(not_a(obj, "PyDict")).with_note(std::string("while processing '") + param + "'"));
}

PyResult<mem::AtomInput> atom_arg(PyObject* obj, const char* param) {
  DZ_PY_CHECK(check_atom_dict(obj, param));
  return parse_dict(obj);
}

PyResult<std::vector<mem::AtomInput>> atoms_arg(PyObject* obj, const char* param) {
  SequenceItems items = DZ_PY_TRY(for_param(param, py_take_sequence(obj)));
  for (PyObject* item : items.items())
    if (!PyDict_Check(item))
      return py_fail(std::move(not_a(item, "PyDict")).with_note(std::string("while processing '") + param + "'"));
  std::vector<mem::AtomInput> out;
  out.reserve(items.items().size());
  for (PyObject* item : items.items()) out.push_back(DZ_PY_TRY(parse_dict(item)));
  return out;
}

PyResult<std::vector<mem::KeyedEntry>> keyed_entries_arg(PyObject* obj, const char* param) {
  const std::string note = std::string("while processing '") + param + "'";
  SequenceItems items = DZ_PY_TRY(for_param(param, py_take_sequence(obj)));
  // The shape of every entry is checked before any atom dict is parsed.
  std::vector<std::string> keys;
  keys.reserve(items.items().size());
  for (PyObject* item : items.items()) {
    if (!PyTuple_Check(item)) return py_fail(std::move(not_a(item, "PyTuple")).with_note(note));
    if (PyTuple_GET_SIZE(item) != 2)
      return py_fail(PendingError::builtin(PyExc_ValueError, "expected tuple of length 2, but got tuple of length " +
                                                                 std::to_string(PyTuple_GET_SIZE(item)))
                         .with_note(note));
    PyObject* atom = PyTuple_GET_ITEM(item, 0);
    PyObject* key = PyTuple_GET_ITEM(item, 1);
    if (!PyDict_Check(atom)) return py_fail(std::move(not_a(atom, "PyDict")).with_note(note));
    if (!PyUnicode_Check(key)) return py_fail(std::move(not_a(key, "PyString")).with_note(note));
    keys.push_back(DZ_PY_TRY(for_param(param, py_take_string(key))));
  }
  std::vector<mem::KeyedEntry> out;
  out.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i)
    out.push_back(mem::KeyedEntry{DZ_PY_TRY(parse_dict(PyTuple_GET_ITEM(items.items()[i], 0))), std::move(keys[i])});
  return out;
}

}  // namespace dz::py
