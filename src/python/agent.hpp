// Agent: one agent over one memory region, assembled once from a Memory, a
// region name, an LLM and optional tools and budget; `run` drives the run
// loop with the interpreter lock released.
#pragma once

#include "python/pending_error.hpp"

namespace dz::py {

PyTypeObject* agent_type();  // borrowed, created on first use

}  // namespace dz::py
