// What an operation body returns instead of raising at once: which class to
// raise and the message, or an exception object that already exists. The
// exception is only created when the error reaches the interpreter, so a
// pending error can be built without the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <expected>
#include <string>
#include <utility>

namespace dz::py {

using ClassAccessor = PyObject* (*)();  // returns a borrowed class, or NULL with an error set

class PendingError {
 public:
  // An error of a lazily fetched class (an exception class of this module).
  PendingError(ClassAccessor cls, std::string message) : accessor_(cls), message_(std::move(message)) {}
  // An error of a built-in class such as PyExc_ValueError.
  static PendingError builtin(PyObject* cls, std::string message) {
    PendingError e(nullptr, std::move(message));
    e.builtin_ = cls;
    return e;
  }
  // The exception currently set in the interpreter (the lock must be held).
  static PendingError fetch();
  // Takes ownership of an exception instance.
  static PendingError from_instance(PyObject* exc) {
    PendingError e(nullptr, {});
    e.instance_ = exc;
    return e;
  }

  PendingError(PendingError&& o) noexcept
      : accessor_(o.accessor_), builtin_(o.builtin_), instance_(std::exchange(o.instance_, nullptr)),
        message_(std::move(o.message_)), note_(std::move(o.note_)) {}
  PendingError& operator=(PendingError&& o) noexcept;
  PendingError(const PendingError&) = delete;
  PendingError& operator=(const PendingError&) = delete;
  ~PendingError();

  // Adds "while processing '{name}'" as a note when raised.
  PendingError&& with_note(std::string note) && {
    note_ = std::move(note);
    return std::move(*this);
  }
  const std::string& message() const { return message_; }

  // Creates the exception object (new reference), or NULL with an error set.
  PyObject* materialize() &&;
  // Sets the exception as the interpreter's current one.
  void raise() &&;

 private:
  ClassAccessor accessor_ = nullptr;
  PyObject* builtin_ = nullptr;
  PyObject* instance_ = nullptr;
  std::string message_;
  std::string note_;
};

// Replaces the current exception with cls(message) whose __cause__ is the
// replaced exception.
void raise_chained(PyObject* cls, const std::string& message);

template <class T>
using PyResult = std::expected<T, PendingError>;

// Owned new reference or a pending error: the result of every operation body.
using ObjResult = PyResult<PyObject*>;

inline std::unexpected<PendingError> py_fail(PendingError e) { return std::unexpected<PendingError>(std::move(e)); }
inline std::unexpected<PendingError> py_fail(PyObject* builtin_cls, std::string message) {
  return std::unexpected<PendingError>(PendingError::builtin(builtin_cls, std::move(message)));
}

}  // namespace dz::py

// Yields the value of a PyResult expression or returns its pending error.
#define DZ_PY_TRY(expr)                                                         \
  ({                                                                            \
    auto dz_py_try_ = (expr);                                                   \
    if (!dz_py_try_) return ::dz::py::py_fail(std::move(dz_py_try_).error());   \
    std::move(*dz_py_try_);                                                     \
  })

// Returns the pending error of a PyResult<void> expression, if any.
#define DZ_PY_CHECK(expr)                                                        \
  do {                                                                           \
    auto dz_py_check_ = (expr);                                                  \
    if (!dz_py_check_) return ::dz::py::py_fail(std::move(dz_py_check_).error()); \
  } while (0)
