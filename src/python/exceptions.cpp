#include "python/exceptions.hpp"

namespace dz::py {

namespace {

struct ExceptionRow {
  const char* qualified_name;
  const char* doc;
  int base;  // index of the base row, or -1 for the interpreter's Exception, -2 for BaseException
};

enum Row { kVantrel, kEncryption, kIntegrity, kOperational, kProgramming, kData, kNotSupported, kLlm, kAgent, kFault, kRows };

const ExceptionRow kRowsTable[kRows] = {
    {"dadidazod.VantrelError", "Base class for every error raised by Vantrel.", -1},
    {"dadidazod.EncryptionError", "Wrong passphrase/key, failed key unwrap, or access to a forgotten region.", kVantrel},
    {"dadidazod.IntegrityError",
     "Tamper/corruption detected, or a violated SQL constraint (unique/FK/check/not-null).", kVantrel},
    {"dadidazod.OperationalError",
     "Operation interrupted or failed at runtime (cancellation, lock, I/O, resource limit).", kVantrel},
    {"dadidazod.ProgrammingError", "API misuse: missing object, malformed query, or out-of-order transaction call.",
     kVantrel},
    {"dadidazod.DataError", "Invalid value, type mismatch, overflow, or out-of-range data.", kVantrel},
    {"dadidazod.NotSupportedError", "Unsupported feature, format version, cipher, or KDF.", kVantrel},
    {"dadidazod.LlmError", "LLM client backend, HTTP, or transport failure.", kVantrel},
    {"dadidazod.AgentError", "Agent loop, proposal, or verification failure.", kVantrel},
    {"dadidazod.InternalFault", "A broken invariant inside the native engine; the operation was abandoned.", -2},
};

// Cells are written once, with the interpreter lock held, and never cleared.
PyObject* g_cells[kRows] = {};

PyObject* cell(int row) {
  if (g_cells[row] != nullptr) return g_cells[row];
  const ExceptionRow& r = kRowsTable[row];
  PyObject* base = r.base == -1 ? PyExc_Exception : r.base == -2 ? PyExc_BaseException : cell(r.base);
  if (base == nullptr) return nullptr;
  PyObject* cls = PyErr_NewExceptionWithDoc(r.qualified_name, r.doc, base, nullptr);
  if (cls == nullptr) {
    raise_chained(PyExc_RuntimeError, "Failed to initialize new exception type.");
    return nullptr;
  }
  g_cells[row] = cls;
  return cls;
}

}  // namespace

PyObject* vantrel_error_type() { return cell(kVantrel); }
PyObject* encryption_error_type() { return cell(kEncryption); }
PyObject* integrity_error_type() { return cell(kIntegrity); }
PyObject* operational_error_type() { return cell(kOperational); }
PyObject* programming_error_type() { return cell(kProgramming); }
PyObject* data_error_type() { return cell(kData); }
PyObject* not_supported_error_type() { return cell(kNotSupported); }
PyObject* llm_error_type() { return cell(kLlm); }
PyObject* agent_error_type() { return cell(kAgent); }
PyObject* internal_fault_type() { return cell(kFault); }

bool adopt_exception_classes(PyObject* module) {
  for (int row = 0; row < kFault; ++row) {
    const char* name = kRowsTable[row].qualified_name + sizeof("dadidazod.") - 1;
    PyObject* cls = PyObject_GetAttrString(module, name);
    if (cls == nullptr) return false;
    Py_XDECREF(g_cells[row]);
    g_cells[row] = cls;
  }
  return true;
}

ClassAccessor category_class(ExceptionCategory category) {
  switch (category) {
    case ExceptionCategory::Encryption: return encryption_error_type;
    case ExceptionCategory::Integrity: return integrity_error_type;
    case ExceptionCategory::Operational: return operational_error_type;
    case ExceptionCategory::Programming: return programming_error_type;
    case ExceptionCategory::Data: return data_error_type;
    case ExceptionCategory::NotSupported: return not_supported_error_type;
    case ExceptionCategory::Llm: return llm_error_type;
    case ExceptionCategory::Agent: return agent_error_type;
  }
  return operational_error_type;
}

PendingError raise_with_category(ExceptionCategory category, std::string message) {
  return PendingError(category_class(category), std::move(message));
}

}  // namespace dz::py
