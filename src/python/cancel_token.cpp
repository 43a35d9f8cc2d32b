#include "python/cancel_token.hpp"

#include "python/binding.hpp"
#include "python/class_builder.hpp"

namespace dz::py {

namespace {

using TokenInstance = Instance<CancelFlag>;

const char* const kNoParams[] = {nullptr};
const ArgumentDescription kNewArgs{"CancelToken", "__new__", std::span<const char* const>(kNoParams, 0), 0, {}};

PyObject* token_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return run_entry([&]() -> ObjResult {
    PyObject* slots[1];
    if (!bind_tuple_dict(kNewArgs, args, kwargs, slots)) return py_fail(PendingError::fetch());
    PyObject* obj = make_instance(type, CancelFlag::make());
    if (obj == nullptr) return py_fail(PendingError::fetch());
    return obj;
  });
}

void token_dealloc(PyObject* self) { destroy_instance<CancelFlag>(self); }

template <class Body>
PyObject* with_shared(PyObject* self, Body&& body) {
  return run_entry([&]() -> ObjResult {
    SharedBorrow borrow(borrow_counter<CancelFlag>(self));
    if (!borrow.ok()) return py_fail(SharedBorrow::conflict());
    return body(native<CancelFlag>(self));
  });
}

PyObject* token_cancel(PyObject* self, PyObject*) {
  return with_shared(self, [](CancelFlag& flag) -> ObjResult {
    flag.cancel();
    Py_RETURN_NONE;
  });
}

PyObject* token_check(PyObject* self, PyObject*) {
  return with_shared(self, [](CancelFlag& flag) -> ObjResult {
    if (flag.is_cancelled()) return py_fail(PyExc_InterruptedError, "operation interrupted");
    Py_RETURN_NONE;
  });
}

PyObject* token_is_cancelled(PyObject* self, void*) {
  return with_shared(self, [](CancelFlag& flag) -> ObjResult { return PyBool_FromLong(flag.is_cancelled()); });
}

PyObject* token_repr(PyObject* self) {
  return with_shared(self, [](CancelFlag& flag) -> ObjResult {
    return PyUnicode_FromString(flag.is_cancelled() ? "CancelToken(cancelled=true)" : "CancelToken(cancelled=false)");
  });
}

PyMethodDef kMethods[] = {
    {"cancel", token_cancel, METH_NOARGS, "cancel($self)\n--\n\nTrip the flag; later calls change nothing."},
    {"check", token_check, METH_NOARGS,
     "check($self)\n--\n\nRaise InterruptedError if the flag has been tripped."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSet[] = {
    {"is_cancelled", token_is_cancelled, nullptr, "Whether the flag has been tripped.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassSpec kSpec{
    "CancelToken",
    "CancelToken()",
    "A one-shot cancellation flag that can be tripped from another Python thread.",
    sizeof(TokenInstance),
    token_new,
    token_repr,
    nullptr,
    token_dealloc,
    kMethods,
    kGetSet,
};

}  // namespace

static TypeCell& token_cell() {
  static TypeCell cell(kSpec);
  return cell;
}

PyTypeObject* cancel_token_type() { return token_cell().get(); }
void adopt_cancel_token_type(PyObject* type) { token_cell().adopt(type); }

PyResult<CancelFlag> cancel_flag_from_py(PyObject* obj) {
  PyTypeObject* type = cancel_token_type();
  if (type == nullptr) return py_fail(PendingError::fetch());
  if (obj == nullptr || Py_TYPE(obj) != type) return py_fail(not_instance_error(obj, "CancelToken"));
  return native<CancelFlag>(obj);
}

}  // namespace dz::py
