// `mcp_main(argv)`: the `dadidoror-ivi` command. Parses the arguments (the
// ones after the program name), takes the passphrase out of the
// environment, then starts and serves with the interpreter lock released.
#pragma once

#include "python/pending_error.hpp"

namespace dz::py {

extern PyMethodDef kMcpMainDef;

// The body of `mcp_main` for one bound argv object, shared with the test
// hooks (which register their tools first): the exit code as an int.
// Requires: the interpreter lock is held.
ObjResult run_mcp_main(PyObject* argv);

}  // namespace dz::py
