#include "python/mcp_entry.hpp"

#include <unistd.h>

#include <string>
#include <vector>

#include "base/secure.hpp"
#include "mcp/cli/command_line.hpp"
#include "mcp/cli/passphrase_env.hpp"
#include "mcp/cli/start_up.hpp"
#include "mcp/server/diagnostics.hpp"
#include "python/binding.hpp"
#include "python/database_methods.hpp"
#include "python/extract.hpp"

namespace dz::py {

namespace {

// Overwrites the characters of a Python bytes or text object that only the
// caller refers to, just before it is released: freeing alone leaves them in
// the interpreter's memory for as long as the server runs. Shared objects
// (the one-character singletons, interned texts, any other holder) keep
// their bytes, which are not only the passphrase's.
void wipe_unshared(PyObject* object) {
  if (Py_REFCNT(object) != 1) return;
  if (PyBytes_CheckExact(object) && PyBytes_GET_SIZE(object) > 1) {
    secure_zero(PyBytes_AS_STRING(object), static_cast<size_t>(PyBytes_GET_SIZE(object)));
  } else if (PyUnicode_CheckExact(object) && PyUnicode_GET_LENGTH(object) > 1 && !PyUnicode_CHECK_INTERNED(object)) {
    secure_zero(PyUnicode_DATA(object), static_cast<size_t>(PyUnicode_GET_LENGTH(object)) * PyUnicode_KIND(object));
  }
}

// os.environ's stored bytes for the passphrase (a new reference), or null.
PyObject* environ_bytes(PyObject* environ) {
  PyObject* data = PyObject_GetAttrString(environ, "_data");
  if (data == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* key = PyBytes_FromString("VANTREL_KEY");
  PyObject* value = key != nullptr && PyDict_Check(data) ? PyDict_GetItemWithError(data, key) : nullptr;
  Py_XINCREF(value);
  Py_XDECREF(key);
  Py_DECREF(data);
  PyErr_Clear();
  return value;
}

// The passphrase leaves the environment while the lock is held, so no
// Python thread sees it half removed: the C environment and its initial
// block first, then os.environ's own copies (its stored bytes and the text
// the removal hands back), each wiped as it is let go.
PyResult<std::optional<SecretBuffer>> take_passphrase() {
  std::optional<SecretBuffer> passphrase = mcp::take_passphrase_from_environment();
  PyObject* os = PyImport_ImportModule("os");
  if (os == nullptr) return py_fail(PendingError::fetch());
  PyObject* environ = PyObject_GetAttrString(os, "environ");
  Py_DECREF(os);
  if (environ == nullptr) return py_fail(PendingError::fetch());
  PyObject* stored = environ_bytes(environ);
  PyObject* removed = PyObject_CallMethod(environ, "pop", "sO", "VANTREL_KEY", Py_None);
  Py_DECREF(environ);
  if (stored != nullptr) {
    wipe_unshared(stored);
    Py_DECREF(stored);
  }
  if (removed == nullptr) return py_fail(PendingError::fetch());
  wipe_unshared(removed);
  Py_DECREF(removed);
  return passphrase;
}

const char* const kMcpMainPos[] = {"argv"};
const ArgumentDescription kMcpMainArgs{nullptr, "mcp_main", kMcpMainPos, 1, {}};

PyObject* mcp_main(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry([&]() -> ObjResult {
    PyObject* slots[1];
    DZ_BIND_ARGS(kMcpMainArgs, slots);
    return run_mcp_main(slots[0]);
  });
}

}  // namespace

ObjResult run_mcp_main(PyObject* argv) {
  const std::vector<std::string> arguments = DZ_PY_TRY(for_param("argv", py_take_os_string_vec(argv)));
  std::optional<SecretBuffer> passphrase = DZ_PY_TRY(take_passphrase());
  const std::optional<std::string> failure = without_gil([&]() -> std::optional<std::string> {
    auto config = mcp::parse_mcp_command_line(arguments);
    if (!config) return std::move(config).error();
    return mcp::mcp_cli_main(*config, std::move(passphrase), STDIN_FILENO, STDOUT_FILENO);
  });
  apply_deferred_drops();
  if (!failure) return PyLong_FromLong(0);
  mcp::diagnostic(*failure);
  return PyLong_FromLong(1);
}

PyMethodDef kMcpMainDef = {
    "mcp_main", fastcall(mcp_main), METH_FASTCALL | METH_KEYWORDS,
    "mcp_main(argv)\n--\n\n"
    "Run the MCP CLI with `argv`; returns the exit code. Serving blocks until the\n"
    "client closes stdin. Passphrase from `VANTREL_KEY`."};

}  // namespace dz::py
