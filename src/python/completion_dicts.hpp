// Completion records as Python dicts.
#pragma once

#include "python/pending_error.hpp"

namespace dz::llm {
struct ToolSpec;
}

namespace dz::py {

// {"name": str, "description": str, "input_schema": the schema as Python
// values}, in this key order.
ObjResult tool_spec_to_py(const llm::ToolSpec& spec);

}  // namespace dz::py
