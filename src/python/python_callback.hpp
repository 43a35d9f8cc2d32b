// What engine code needs when it calls back into a user's Python object
// (LLM clients, verifiers, proposers): the interpreter lock taken for the
// call, and the failure text the engine reports.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <string>

#include "python/binding.hpp"
#include "python/pending_error.hpp"

namespace dz::py {

// Holds the interpreter lock for engine code calling into Python, counted as
// an entry so references dropped meanwhile are released at once.
class LockHold {
 public:
  LockHold() : state_(PyGILState_Ensure()) { guard_.emplace(); }
  ~LockHold() {
    guard_.reset();
    PyGILState_Release(state_);
  }
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;

 private:
  PyGILState_STATE state_;
  std::optional<EntryGuard> guard_;
};

// "{qualname}: {str}" of a Python failure, which is consumed (an
// interruption is kept for the entry to raise); "<exception str() failed>"
// stands for a text that cannot be had.
// Requires: interpreter lock held.
std::string python_failure_text(PendingError error);

// The exception object of a pending error, a new reference; when building it
// failed, the exception that failure set, or null when there is none. An
// interruption is kept for the entry to raise.
// Requires: interpreter lock held.
PyObject* pending_exception(PendingError error);

// "{qualname}: {str}" of an exception object.
// Requires: interpreter lock held.
std::string describe_exception(PyObject* exc);

}  // namespace dz::py
