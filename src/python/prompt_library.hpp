// PromptLibrary: versioned overrides of the agent's LLM prompts, built in
// Python and installed into an agent configuration.
#pragma once

#include "ai/prompts/prompt_library.hpp"
#include "python/pending_error.hpp"

namespace dz::py {

PyTypeObject* prompt_library_type();  // borrowed, created on first use

}  // namespace dz::py
