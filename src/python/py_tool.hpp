// A tool written in Python: any object with `name`, `description`,
// `input_schema` and `call(args) -> str`, seen by the agent as an AgentTool.
#pragma once

#include <memory>

#include "ai/tools/agent_tool.hpp"
#include "python/pending_error.hpp"

namespace dz::py {

// Reads the object's attributes now (later changes do not reach the tool)
// and keeps a strong reference to it. Requires: the interpreter lock held.
PyResult<std::unique_ptr<ai::AgentTool>> make_py_tool(PyObject* object);

}  // namespace dz::py
