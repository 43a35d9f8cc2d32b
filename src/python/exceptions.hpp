// The module's nine exception classes and the category byte that picks one.
#pragma once

#include <cstdint>
#include <string>

#include "python/pending_error.hpp"

namespace dz::py {

enum class ExceptionCategory : uint8_t {
  Encryption = 0,
  Integrity = 1,
  Operational = 2,
  Programming = 3,
  Data = 4,
  NotSupported = 5,
  Llm = 6,
  Agent = 7,
};

// Class accessors: the class (borrowed), created on first use; NULL with an
// error set if the interpreter refuses to create it.
PyObject* vantrel_error_type();
PyObject* encryption_error_type();
PyObject* integrity_error_type();
PyObject* operational_error_type();
PyObject* programming_error_type();
PyObject* data_error_type();
PyObject* not_supported_error_type();
PyObject* llm_error_type();
PyObject* agent_error_type();

ClassAccessor category_class(ExceptionCategory category);

// A pending error of the category's class with the message unchanged.
PendingError raise_with_category(ExceptionCategory category, std::string message);

// For a second extension in the same process (the test hooks): use the
// classes that `_core` published instead of creating look-alikes.
bool adopt_exception_classes(PyObject* core_module);

// The class of internal faults: derives from BaseException so that
// `except Exception` does not swallow a broken invariant.
PyObject* internal_fault_type();

}  // namespace dz::py
