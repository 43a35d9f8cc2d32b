#include "python/class_builder.hpp"

#include <string>
#include <vector>

namespace dz::py {

namespace {

PyObject* create_type_object(const ClassSpec& spec) {
  // The interpreter takes the text signature from the docstring's first line
  // when it is followed by the separator.
  static thread_local std::string doc;
  doc.clear();
  if (spec.text_signature != nullptr) {
    doc += spec.text_signature;
    doc += "\n--\n\n";
  }
  doc += spec.doc;

  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_doc, const_cast<char*>(doc.c_str())});
  slots.push_back({Py_tp_base, &PyBaseObject_Type});
  if (spec.constructor) slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec.constructor)});
  if (spec.repr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(spec.repr)});
  if (spec.len) slots.push_back({Py_mp_length, reinterpret_cast<void*>(spec.len)});
  if (spec.dealloc) slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)});
  if (spec.methods) slots.push_back({Py_tp_methods, spec.methods});
  if (spec.getset) slots.push_back({Py_tp_getset, spec.getset});
  slots.push_back({0, nullptr});

  std::string full_name = std::string("builtins.") + spec.name;
  unsigned flags = Py_TPFLAGS_DEFAULT;
  if (!spec.constructor) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  // The name must outlive the type (heap types keep a pointer into it), and
  // types live for the whole process: the copy is never freed.
  char* name = new char[full_name.size() + 1];
  std::copy(full_name.begin(), full_name.end(), name);
  name[full_name.size()] = '\0';
  PyType_Spec type_spec{name, static_cast<int>(spec.basicsize), 0, flags, slots.data()};
  return PyType_FromSpec(&type_spec);
}

}  // namespace

PyTypeObject* TypeCell::get() {
  if (type_ != nullptr) return reinterpret_cast<PyTypeObject*>(type_);
  PyObject* t = create_type_object(spec_);
  if (t == nullptr) {
    raise_chained(PyExc_RuntimeError, std::string("An error occurred while initializing class ") + spec_.name);
    return nullptr;
  }
  type_ = t;  // written once under the interpreter lock; held for the process
  return reinterpret_cast<PyTypeObject*>(type_);
}

void TypeCell::adopt(PyObject* type) {
  Py_INCREF(type);
  Py_XDECREF(type_);
  type_ = type;
}

}  // namespace dz::py
