// `cli_main(argv)`: the argument list is copied into owned texts while the
// interpreter lock is held; the whole shell then runs without it, so other
// Python threads keep running while the shell waits for input.
#include "python/cli_entry.hpp"

#include <string>
#include <vector>

#include "cli/startup/cli_main.hpp"
#include "python/binding.hpp"
#include "python/extract.hpp"

namespace dz::py {

namespace {

const char* const kCliMainPos[] = {"argv"};
const ArgumentDescription kCliMainArgs{nullptr, "cli_main", kCliMainPos, 1, {}};

PyObject* cli_main(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_entry([&]() -> ObjResult {
    PyObject* slots[1];
    if (!bind_fastcall(kCliMainArgs, args, nargs, kwnames, slots)) return py_fail(PendingError::fetch());
    std::vector<std::string> argv = DZ_PY_TRY(for_param("argv", py_take_os_string_vec(slots[0])));
    int status = without_gil([&] { return cli::cli_run_main(std::move(argv)); });
    PyObject* code = PyLong_FromLong(status);
    if (code == nullptr) return py_fail(PendingError::fetch());
    return code;
  });
}

}  // namespace

PyMethodDef kCliMainDef = {
    "cli_main", fastcall(cli_main), METH_FASTCALL | METH_KEYWORDS,
    "cli_main(argv)\n--\n\n"
    "Run the dadidazod shell with the given argv; returns the process exit code. Backs\n"
    "the `dadidazod` console-script."};

}  // namespace dz::py
