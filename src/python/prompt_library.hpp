// PromptLibrary: versioned overrides of the agent's LLM prompts, built in
// Python and installed into an agent configuration.
#pragma once

#include "ai/prompts/prompt_library.hpp"
#include "python/pending_error.hpp"

namespace dz::py {

PyTypeObject* prompt_library_type();  // borrowed, created on first use

// A copy of the overrides of a PromptLibrary argument; TypeError naming
// `param` for anything else.
PyResult<ai::PromptLibrary> prompt_library_arg(PyObject* obj, const char* param);

}  // namespace dz::py
