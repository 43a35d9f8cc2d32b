// ToolRegistry: where a Python program assembles an agent's tools (the
// built-in file, directory and command tools and tools written in Python)
// before handing them to an Agent.
#pragma once

#include "ai/tools/tool_table.hpp"
#include "python/pending_error.hpp"

namespace dz::py {

PyTypeObject* tool_registry_type();  // borrowed, created on first use
void adopt_tool_registry_type(PyObject* type);

// Moves every tool out of a ToolRegistry argument, leaving it empty (an
// agent takes its tools so), or the error for anything else.
PyResult<ai::ToolTable> take_registry_tools(PyObject* registry);

}  // namespace dz::py
