#include "python/exceptions.hpp"

namespace dz::py {

namespace {

struct ExceptionRow {
  const char* qualified_name;
  const char* doc;
};

// Cells are written once, with the interpreter lock held, and never cleared.
PyObject* make_cell(PyObject*& cell, const ExceptionRow& row, PyObject* base) {
  if (cell != nullptr) return cell;
  if (base == nullptr) return nullptr;
  PyObject* cls = PyErr_NewExceptionWithDoc(row.qualified_name, row.doc, base, nullptr);
  if (cls == nullptr) {
    raise_chained(PyExc_RuntimeError, "Failed to initialize new exception type.");
    return nullptr;
  }
  cell = cls;
  return cell;
}

#define DZ_EXCEPTION_ACCESSOR(fn, qualified, doc_text, base_expr) \
  PyObject* fn() {                                                  \
    static PyObject* cell = nullptr;                                \
    static const ExceptionRow row{qualified, doc_text};             \
    if (cell != nullptr) return cell;                               \
    return make_cell(cell, row, base_expr);                         \
  }

}  // namespace

DZ_EXCEPTION_ACCESSOR(vantrel_error_type, "dadidazod.VantrelError", "Base class for every error raised by Vantrel.",
                      PyExc_Exception)
DZ_EXCEPTION_ACCESSOR(encryption_error_type, "dadidazod.EncryptionError",
                      "Wrong passphrase/key, failed key unwrap, or access to a forgotten region.",
                      vantrel_error_type())
DZ_EXCEPTION_ACCESSOR(integrity_error_type, "dadidazod.IntegrityError",
                      "Tamper/corruption detected, or a violated SQL constraint (unique/FK/check/not-null).",
                      vantrel_error_type())
DZ_EXCEPTION_ACCESSOR(operational_error_type, "dadidazod.OperationalError",
                      "Operation interrupted or failed at runtime (cancellation, lock, I/O, resource limit).",
                      vantrel_error_type())
DZ_EXCEPTION_ACCESSOR(programming_error_type, "dadidazod.ProgrammingError",
                      "API misuse: missing object, malformed query, or out-of-order transaction call.",
                      vantrel_error_type())
DZ_EXCEPTION_ACCESSOR(data_error_type, "dadidazod.DataError",
                      "Invalid value, type mismatch, overflow, or out-of-range data.", vantrel_error_type())
DZ_EXCEPTION_ACCESSOR(not_supported_error_type, "dadidazod.NotSupportedError",
                      "Unsupported feature, format version, cipher, or KDF.", vantrel_error_type())
DZ_EXCEPTION_ACCESSOR(llm_error_type, "dadidazod.LlmError", "LLM client backend, HTTP, or transport failure.",
                      vantrel_error_type())
DZ_EXCEPTION_ACCESSOR(agent_error_type, "dadidazod.AgentError", "Agent loop, proposal, or verification failure.",
                      vantrel_error_type())
DZ_EXCEPTION_ACCESSOR(internal_fault_type, "dadidazod.InternalFault",
                      "A broken invariant inside the native engine; the operation was abandoned.",
                      PyExc_BaseException)

#undef DZ_EXCEPTION_ACCESSOR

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
